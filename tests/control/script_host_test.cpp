// What control scripts can reach, and the budget of each call into them:
// hostile scripts are refused or stopped with a named error, and the
// controller keeps working afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "corvida/corvida.h"
#include "corvida/log.h"
#include "recording.h"

namespace {

// Small budgets, so that the endless cases end quickly; the defaults are
// checked on their own below.
const CorvidaScriptLimits kTestLimits = {0, 5000, 2000000, 16u << 20};

// Gives each test a controller that already runs under kTestLimits: 5000 ms, 2000000 instructions
// and 16 MiB for a call, with no flags set. Tests that need other limits set them on the same
// controller, and put kTestLimits back before calling expect_usable() if they loop over several
// scripts.
class ScriptHost : public RecordingController {
  protected:
    void SetUp() override
    {
        // The base has to be set up first, because the limits are set on the controller it
        // provides.
        RecordingController::SetUp();
        ASSERT_EQ(0, set_script_limits(controller, &kTestLimits));
    }

    // A control "t" whose function has this body, registered and set once.
    int set_with_body(const std::string& body)
    {
        // The text goes into codes, not a temporary, so the pointer given to make_control() stays
        // valid after this function returns. The body "os.exit(3)" becomes "function t(v)
        // os.exit(3) end".
        codes.push_back("function t(v) " + body + " end");
        // Registration is expected to succeed even for a hostile body, since loading the script
        // only defines t. The body first runs in set(), whose result is what callers check: 0 when
        // it ran through, -1 when it was refused or stopped.
        EXPECT_EQ(0, register_all({make_control("t", codes.back().c_str())}));
        return set("t", 1);
    }

    // The camera still works: a harmless control writes a register.
    void expect_usable()
    {
        // Writes recorded by an earlier script would spoil the count of exactly one below.
        board.calls.clear();
        EXPECT_EQ(0, register_code("function good(v) writeReg(0x10, v) end"));
        EXPECT_EQ(0, set("good", 7));
        // An assertion and not an expectation, because the next line indexes calls[0]. The 7 found
        // there has gone from set() through the Lua parameter v into the register write.
        ASSERT_EQ(1u, board.calls.size());
        EXPECT_EQ(7u, board.calls[0].value);
    }

    // With no message at all this gives an empty text, so a search for the expected words fails as
    // a normal test failure, where back() on an empty list would be undefined.
    std::string last_message() const { return messages().empty() ? "" : messages().back(); }
};

// One script that must not succeed. The table is used three ways: as the body of a control, as
// top-level code, and, for the rows that spend the instruction budget, without limits under an
// interrupt.
struct Hostile {
    const char* what;
    const char* body;    // of the control's function
    // Either kind makes the call return -1, so 0 here does not mean success. The tests only look
    // at whether it is zero, to decide if the message must also name the call.
    int outcome;         // CORVIDA_SCRIPT_BUDGET_ERROR, or 0 for the script's own error
    // Searched for as a substring of the report. The interrupt test also picks its rows by
    // comparing this text with "instruction budget" exactly, so a new endless row needs that very
    // wording to be covered there.
    const char* message; // part of the reported text
};

// Each body must be valid both inside "function t(v) ... end" and as a whole script, and must end
// in an error both ways. A body that would finish normally has to raise one itself, as the row
// that reports "made 0" does with error(). In the string.dump row, t is the control's own function
// in one test and whatever the global t holds at top level in the other.
const Hostile kHostile[] = {
    {"shell", "os.execute('touch pwned-by-script')", 0, "execute"},
    {"other os functions", "os.exit(3)", 0, "exit"},
    {"files", "io.open('pwned-by-script', 'w'):write('x')", 0, "io"},
    {"require", "require('os')", 0, "require"},
    {"dofile", "dofile('/etc/passwd')", 0, "dofile"},
    {"binary chunk", "assert(load(string.char(27) .. 'Lua'))", 0, "binary chunk"},
    {"debug", "debug.sethook()", 0, "debug"},
    {"string.dump", "string.dump(t)", 0, "dump"},
    {"string.dump as a method", "local s = 'x'; s:dump()", 0, "dump"},
    {"endless loop", "while true do end", CORVIDA_SCRIPT_BUDGET_ERROR, "instruction budget"},
    {"loop that catches its error", "while true do pcall(function() while true do end end) end",
     CORVIDA_SCRIPT_BUDGET_ERROR, "instruction budget"},
    // The stack outgrows the test's 16 MiB before Lua's own stack limit.
    {"deep recursion", "local function r(n) return 1 + r(n + 1) end r(1)", CORVIDA_SCRIPT_BUDGET_ERROR,
     "memory budget"},
    {"table that grows", "local t = {} while true do t[#t + 1] = {} end", CORVIDA_SCRIPT_BUDGET_ERROR, "memory budget"},
    {"one huge string", "local s = string.rep('x', 1 << 30)", CORVIDA_SCRIPT_BUDGET_ERROR, "memory budget"},
    {"coroutine that never yields", "coroutine.wrap(function() while true do end end)()", CORVIDA_SCRIPT_BUDGET_ERROR,
     "instruction budget"},
    {"coroutines resumed for ever",
     "while true do coroutine.resume(coroutine.create(function() while true do end end)) end",
     CORVIDA_SCRIPT_BUDGET_ERROR, "instruction budget"},
    {"backtracking pattern", "string.find(string.rep('a', 200000), '.-.-.-.-b')", CORVIDA_SCRIPT_BUDGET_ERROR,
     "instruction budget"},
    {"finalizer, which runs with the budget's hook off",
     "setmetatable({}, {__gc = function() while true do end end}); collectgarbage()", 0, "__gc"},
    {"gsub that backtracks", "string.gsub(string.rep('a', 5000), 'a*a*a*a*b', '')", CORVIDA_SCRIPT_BUDGET_ERROR,
     "instruction budget"},
    // Library functions that loop in C, where the instruction hook never runs.
    {"string.rep of nothing 2^62 times, which is nothing at once", "error('made ' .. #string.rep('', 2^62))", 0,
     "made 0"},
    {"string.rep of nothing 2^33 times, for ever", "while true do string.rep('', 2^33) end",
     CORVIDA_SCRIPT_BUDGET_ERROR, "instruction budget"},
    {"string.rep of a separator 2^30 times", "string.rep('', 2^30, 'x')", CORVIDA_SCRIPT_BUDGET_ERROR, "memory budget"},
    {"table.move of 2^40 elements", "table.move({}, 1, 2^40, 1)", CORVIDA_SCRIPT_BUDGET_ERROR, "instruction budget"},
    {"table.insert below a length of 2^40",
     "table.insert(setmetatable({}, {__len = function() return 2^40 end}), 1, 0)", CORVIDA_SCRIPT_BUDGET_ERROR,
     "instruction budget"},
    {"table.remove below a length of 2^40", "table.remove(setmetatable({}, {__len = function() return 2^40 end}), 1)",
     CORVIDA_SCRIPT_BUDGET_ERROR, "instruction budget"},
    {"table.concat of 2^40 elements a C function gives",
     "table.concat(setmetatable({}, {__index = rawlen, __len = function() return 2^40 end}))",
     CORVIDA_SCRIPT_BUDGET_ERROR, "instruction budget"},
    {"table.sort of 2^31 elements C functions give and take",
     "table.sort(setmetatable({}, {__len = function() return 2^31 - 2 end, __index = tostring, __newindex = "
     "rawequal}))",
     CORVIDA_SCRIPT_BUDGET_ERROR, "instruction budget"},
    {"plain find of a long pattern that almost matches everywhere",
     "string.find(string.rep('a', 400000), string.rep('a', 200000) .. 'b', 1, true)", CORVIDA_SCRIPT_BUDGET_ERROR,
     "instruction budget"},
    // Lua runs xpcall's handler for an error raised in the hook with the
    // hooks off.
    {"xpcall whose handler loops", "xpcall(function() while true do end end, function() while true do end end)",
     CORVIDA_SCRIPT_BUDGET_ERROR, "instruction budget"},
    {"xpcall whose handler loops long, then returns",
     "xpcall(function() while true do end end, function(e) for i = 1, 1e10 do end return e end)",
     CORVIDA_SCRIPT_BUDGET_ERROR, "instruction budget"},
    {"pcall that catches the budget's error, then returns", "pcall(function() while true do end end)",
     CORVIDA_SCRIPT_BUDGET_ERROR, "instruction budget"},
    // A coroutine a budget ended has its hooks off; closing it runs __close.
    {"wrapped coroutine with a __close that loops",
     "coroutine.wrap(function() local x <close> = setmetatable({}, {__close = function() while true do end end}) "
     "while true do end end)()",
     CORVIDA_SCRIPT_BUDGET_ERROR, "instruction budget"},
    {"coroutine closed after its budget ended it",
     "local co = coroutine.create(function() local x <close> = setmetatable({}, {__close = function() while true do "
     "end end}) while true do end end) coroutine.resume(co) coroutine.close(co)",
     CORVIDA_SCRIPT_BUDGET_ERROR, "instruction budget"},
};

// All rows run on one controller that is never rebuilt, so damage left by one script would show in
// expect_usable() or in the rows after it.
TEST_F(ScriptHost, HostileScriptsFailWithANamedErrorAndTheCameraStaysUsable)
{
    char cwd[4096];
    // The directory is only used in the failure text at the end, to tell where the stray file was
    // made.
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    for (const Hostile& row : kHostile) {
        SCOPED_TRACE(row.what);
        // Without this a message left by the row before could satisfy the search below.
        messages().clear();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, set_with_body(row.body));
        // The bound equals the 5000 ms time budget of kTestLimits, so a row that only the clock
        // could stop would fail here. The instruction or memory budget has to end it sooner.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_NE(std::string::npos, last_message().find(row.message)) << last_message();
        // A budget's text names the call (the control and what it did).
        if (row.outcome != 0) {
            // Position 0 means the report starts with these words; finding them further on, or not
            // at all, fails.
            EXPECT_EQ(0u, last_message().find("setting t: ")) << last_message();
        }
        expect_usable();
    }
    // stat() gives nonzero when the file does not exist. The shell and file rows both use this
    // relative name, so one check after the loop covers them. A file of that name already in the
    // directory would fail the test as well.
    struct stat info;
    EXPECT_NE(0, stat("pwned-by-script", &info)) << "a script reached the file system in " << cwd;
}

// The same scripts at a script's top level, which runs at registration.
TEST_F(ScriptHost, HostileScriptsFailTheirRegistrationWithANamedError)
{
    for (const Hostile& row : kHostile) {
        SCOPED_TRACE(row.what);
        messages().clear();
        // The body is registered bare, without a function around it, so it runs while the script
        // loads. That is why -1 is expected from register_all() itself and no set() follows.
        codes.push_back(row.body);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, register_all({make_control("t", codes.back().c_str())}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_NE(std::string::npos, last_message().find(row.message)) << last_message();
        if (row.outcome != 0) {
            // Here the phrase may stand anywhere in the report, unlike "setting t: " above, which
            // must open it.
            EXPECT_NE(std::string::npos, last_message().find("loading its script: ")) << last_message();
        }
        // A failed registration must not stop the same controller from registering and running a
        // good script.
        expect_usable();
    }
}

// Without limits, an interrupt ends each of the endless ones within a second.
TEST_F(ScriptHost, AnInterruptEndsEveryEndlessHostileScript)
{
    // A zero budget means no limit, so only the interrupt is left to end these scripts.
    const CorvidaScriptLimits unlimited = {0, 0, 0, 0};
    for (const Hostile& row : kHostile) {
        // Rows with outcome 0 fail by themselves, and the memory rows would go on allocating with
        // no limit to stop them. std::string is needed so that the texts are compared and not
        // their addresses.
        if (row.outcome == 0 || std::string(row.message) != "instruction budget")
            continue;
        SCOPED_TRACE(row.what);
        // Set again for each row, because the end of the loop body goes back to kTestLimits.
        ASSERT_EQ(0, set_script_limits(controller, &unlimited));
        messages().clear();
        std::atomic<bool> done{false};
        // A plain variable is enough: the thread writes it once, before its loop, and this thread
        // reads it only after join(), which orders the two.
        std::chrono::steady_clock::time_point interrupted_at{};
        // Again and again, in case the call begins after the first.
        std::thread interrupter([&] {
            // Gives the script time to be well inside its loop before the first interrupt.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            interrupted_at = std::chrono::steady_clock::now();
            while (!done) {
                Corvida_interruptScripts();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        EXPECT_EQ(-1, set_with_body(row.body));
        // Taken before the join, so that the interrupter's last sleep of up to 20 ms or more does
        // not count as time the script took to stop.
        const auto ended = std::chrono::steady_clock::now();
        done = true;
        // The thread holds references to done and interrupted_at, which end with this round, so it
        // must be finished before then. Joining here also means that no further interrupt is sent
        // while expect_usable() runs.
        interrupter.join();
        EXPECT_LT(ended - interrupted_at, std::chrono::seconds(1));
        EXPECT_NE(std::string::npos, last_message().find("interrupted")) << last_message();
        // The harmless script is checked under the usual budgets again, not without limits.
        ASSERT_EQ(0, set_script_limits(controller, &kTestLimits));
        expect_usable();
    }
}

// Two scripts go in with one call. The call as a whole reports -1 because the first never finishes
// loading, yet the second must be registered and work.
TEST_F(ScriptHost, AScriptThatLoopsWhileItLoadsFailsItsRegistrationOnly)
{
    codes.push_back("while true do end");
    codes.push_back("function fine(v) writeReg(1, v) end");
    // Both texts are stored before either pointer is taken, so no push_back comes between taking a
    // pointer and using it. The indexes 0 and 1 rely on codes being empty when the test starts.
    EXPECT_EQ(-1, register_all({make_control("loops", codes[0].c_str()), make_control("fine", codes[1].c_str())}));
    EXPECT_NE(std::string::npos, last_message().find("loading its script")) << last_message();
    EXPECT_NE(std::string::npos, last_message().find("instruction budget")) << last_message();
    EXPECT_EQ(0, set("fine", 3));
}

TEST_F(ScriptHost, TheHarmlessLibrariesStay)
{
    // The results are left in the global r, which the test then reads straight from the
    // interpreter. load('return 6') shows that source text may still be loaded, although the table
    // above has binary chunks refused. string.find('abc', 'b') returns 2 and 2, so select('#',
    // ...) counts 2.
    EXPECT_EQ(0, set_with_body("r = {type(os.time()), type(os.clock()), type(os.date('%Y')), os.difftime(5, 2),"
                               " string.format('%03d', 7), math.max(1, 4), table.concat({'a', 'b'}, ','),"
                               " load('return 6')(), utf8.char(65), select('#', string.find('abc', 'b'))}"));
    lua_getglobal(lua(), "r");
    ASSERT_TRUE(lua_istable(lua(), -1));
    // Compared as Lua prints them: os.difftime(5, 2) is a float and so reads "3.0", while
    // math.max(1, 4) stays an integer and reads "4".
    const char* expected[] = {"number", "number", "string", "3.0", "007", "4", "a,b", "6", "A", "2"};
    for (int i = 1; i <= 10; ++i) {
        lua_rawgeti(lua(), -1, i);
        EXPECT_STREQ(expected[i - 1], luaL_tolstring(lua(), -1, nullptr)) << i;
        // lua_rawgeti pushed the element and luaL_tolstring pushed its text. Both must go, so that
        // index -1 is the table again in the next round.
        lua_pop(lua(), 2);
    }
    lua_pop(lua(), 1);
}

// Lines caught by the log handler. The handler is a lambda without captures, passed as a plain
// function with a null user pointer, so it needs a place it can reach without any object.
std::vector<std::string>& logged()
{
    static std::vector<std::string> lines;
    return lines;
}

TEST_F(ScriptHost, PrintGoesToTheLog)
{
    logged().clear();
    // The log level and handler are set without naming a controller, so they are put back before
    // the checks; otherwise they would stay in force for later tests.
    const int level = Corvida_getLogLevel();
    Corvida_setLogLevel(CORVIDA_LOG_INFO);
    Corvida_setLogHandler([](int, const char* text, void*) { logged().emplace_back(text); }, nullptr);
    EXPECT_EQ(0, set_with_body("print('exposure', v, nil)"));
    Corvida_setLogHandler(nullptr, nullptr);
    Corvida_setLogLevel(level);
    // One print() must give one log message, not one for each argument.
    ASSERT_EQ(1u, logged().size());
    // The arguments are joined by tabs, as Lua's own print does. set("t", 1) arrives in the script
    // as a float, hence "1.0", and a trailing nil is still printed.
    EXPECT_NE(std::string::npos, logged()[0].find("exposure\t1.0\tnil")) << logged()[0];
}

// The flag is changed on a controller that is already in use, in both directions, so a change of
// limits has to alter what the next script can reach and not just what new controllers get.
TEST_F(ScriptHost, TheFullLibrariesCanBeAskedForAndTakenAwayAgain)
{
    CorvidaScriptLimits limits = kTestLimits;
    // Only the libraries change; the budgets of kTestLimits still hold.
    limits.flags = CORVIDA_SCRIPT_FULL_LIBRARIES;
    ASSERT_EQ(0, set_script_limits(controller, &limits));
    EXPECT_EQ(0, set_with_body("assert(io.write and debug.getinfo and package.path and os.getenv and string.dump)"));
    CorvidaScriptLimits read{};
    ASSERT_EQ(0, get_script_limits(controller, &read));
    EXPECT_EQ(CORVIDA_SCRIPT_FULL_LIBRARIES, read.flags);

    // kTestLimits has no flags, which takes the extra libraries away. io is then nil and its
    // assert fails. os itself stays, since os.time is among the harmless functions, and only
    // members such as getenv are gone.
    ASSERT_EQ(0, set_script_limits(controller, &kTestLimits));
    EXPECT_EQ(-1, set_with_body("assert(io)"));
    EXPECT_EQ(-1, set_with_body("assert(os.getenv)"));
}

TEST_F(ScriptHost, TheWallTimeBudgetEndsACallThatDoesNotCountInstructions)
{
    // Only the time field is set, to 100 ms. Instructions and memory are zero and so unlimited,
    // which leaves the clock as the one thing that can end the loop.
    const CorvidaScriptLimits time_only = {0, 100, 0, 0};
    ASSERT_EQ(0, set_script_limits(controller, &time_only));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, set_with_body("while true do end"));
    const auto took = std::chrono::steady_clock::now() - started;
    // Shows that the loop really ran until its time was up and was not refused at once. The 10 ms
    // below the budget are slack for the clocks; the upper bound is wide, for slow machines.
    EXPECT_GE(took, std::chrono::milliseconds(90));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_NE(std::string::npos, last_message().find("time budget spent (100 ms)")) << last_message();
}

TEST_F(ScriptHost, AnInterruptEndsARunningScriptAtOnce)
{
    const CorvidaScriptLimits unlimited = {0, 0, 0, 0};
    ASSERT_EQ(0, set_script_limits(controller, &unlimited));
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        while (!done) {
            Corvida_interruptScripts();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, set_with_body("while true do end"));
    // The interrupter loops until it sees this, so it must be set before the join or the join
    // would never return.
    done = true;
    interrupter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_NE(std::string::npos, last_message().find("interrupted")) << last_message();
    expect_usable();
}

TEST_F(ScriptHost, AnInterruptFlagAlsoEndsScriptsThatStartAfterIt)
{
    // The library is given the address of this flag, so it is static and outlives the test body.
    // volatile sig_atomic_t is the type a signal handler may write.
    static volatile sig_atomic_t flag = 0;
    Corvida_setScriptInterruptFlag(&flag);
    // Registered while the flag is still 0, because loading a script runs it too and the test
    // wants the failure to come from set().
    EXPECT_EQ(0, register_code("function t(v) writeReg(1, v) end"));
    flag = 1;
    EXPECT_EQ(-1, set("t", 1));
    EXPECT_NE(std::string::npos, last_message().find("interrupted")) << last_message();
    // The script is ended before its first register write, so a raised flag leaves the camera
    // untouched.
    EXPECT_TRUE(board.calls.empty());
    flag = 0;
    // Lowering the flag is enough for the same control to work again, without registering it anew.
    EXPECT_EQ(0, set("t", 2));
    // Detaches the flag, which was set without naming a controller, so that later tests do not
    // depend on it.
    Corvida_setScriptInterruptFlag(nullptr);
}

// Does without the ScriptHost fixture, whose SetUp would replace the very defaults under test. The
// controller is made by hand and gets no limits of its own.
TEST(ScriptHostDefaults, TheDefaultBudgetStopsAnEndlessLoop)
{
    CorvidaScriptLimits defaults{};
    ASSERT_EQ(0, Corvida_getDefaultScriptLimits(&defaults));
    EXPECT_EQ(0u, defaults.flags);
    EXPECT_EQ(CORVIDA_SCRIPT_DEFAULT_INSTRUCTIONS, defaults.max_instructions);
    EXPECT_EQ(CORVIDA_SCRIPT_DEFAULT_MEMORY_BYTES, defaults.max_memory_bytes);
    EXPECT_EQ(CORVIDA_SCRIPT_DEFAULT_MILLISECONDS, defaults.max_milliseconds);

    Controller* controller = nullptr;
    ASSERT_EQ(0,
              init_controller(&controller, record_read, record_write, record_vr_read, record_vr_write, record_message));
    Control control = make_control("spin", "function spin() while true do end end");
    ASSERT_EQ(0, register_ctrls(controller, &control, 1));
    Board board;
    // Registration only defines spin, so the loop starts here. The test asks just for a failure
    // and leaves open which of the default budgets ends it.
    EXPECT_EQ(-1, set_ctrl(controller, "spin", 0, &board));
    deinit_controller(controller);
}

TEST(ScriptHostDefaults, ANewDefaultAppliesToInterpretersMadeAfterIt)
{
    CorvidaScriptLimits saved{};
    ASSERT_EQ(0, Corvida_getDefaultScriptLimits(&saved));
    CorvidaScriptLimits full = saved;
    full.flags = CORVIDA_SCRIPT_FULL_LIBRARIES;
    ASSERT_EQ(0, Corvida_setDefaultScriptLimits(&full));
    lua_State* trusted = init_lua();
    // Put back before the second interpreter is made. This shows both halves of the rule: plain
    // gets the restored defaults, and trusted keeps the libraries it was created with.
    ASSERT_EQ(0, Corvida_setDefaultScriptLimits(&saved));
    lua_State* plain = init_lua();
    ASSERT_NE(nullptr, trusted);
    ASSERT_NE(nullptr, plain);
    // lua_getglobal returns the type of the value it pushes. The pushed values are not popped,
    // since both states are closed right after.
    EXPECT_EQ(LUA_TTABLE, lua_getglobal(trusted, "io"));
    EXPECT_EQ(LUA_TNIL, lua_getglobal(plain, "io"));
    lua_close(trusted);
    lua_close(plain);
    EXPECT_EQ(-1, Corvida_setDefaultScriptLimits(nullptr));
}

// ---- the bounded pattern functions against Lua's own --------------------

// Runs `call` (a Lua expression over s, p, r) in a state and gives its results
// (or its error) as one text.
std::string outcome(lua_State* L, const std::string& s, const std::string& p, const std::string& call)
{
    // Pushed with their lengths, so that zero bytes or other odd characters in the subject would
    // not cut it short.
    lua_pushlstring(L, s.data(), s.size());
    lua_setglobal(L, "s");
    lua_pushlstring(L, p.data(), p.size());
    lua_setglobal(L, "p");
    // table.pack keeps the count in n, so nil results are not lost, and each value carries its
    // type, so the number 1 and the string '1' differ. string.find('hello world', 'o') gives
    // "number:5 number:5". An error becomes text as well; any chunk name and line in it match,
    // because both states run the same source.
    const std::string chunk = "local ok, r = pcall(function() return table.pack(" + call +
                              ") end)\n"
                              "if not ok then return 'error: ' .. tostring(r) end\n"
                              "local out = {}\n"
                              "for i = 1, r.n do out[#out + 1] = type(r[i]) .. ':' .. tostring(r[i]) end\n"
                              "return table.concat(out, ' ')";
    // Reached when the chunk does not compile or fails outside its inner pcall, for instance in
    // tostring or table.concat. The prefix keeps this apart from an error of the call being
    // compared.
    if (luaL_dostring(L, chunk.c_str()) != LUA_OK) {
        std::string error = lua_tostring(L, -1);
        lua_pop(L, 1);
        return "harness error: " + error;
    }
    // Copied before the pop, since Lua may free its string once it is off the stack.
    std::string result = lua_tostring(L, -1);
    lua_pop(L, 1);
    return result;
}

// Expressions over the globals s and p that outcome() sets. They cover a start beyond the first
// byte and one counted from the end, a limit on replacements, and text, function and table
// replacements, where nil or false keeps the match as it was.
const char* const kCalls[] = {
    "string.find(s, p)",
    "string.find(s, p, 2)",
    "string.find(s, p, -3)",
    "string.match(s, p)",
    "string.gsub(s, p, '<%0>')",
    "string.gsub(s, p, '%1', 2)",
    "string.gsub(s, p, function(a, b) return b and (a .. '|' .. b) or nil end)",
    "string.gsub(s, p, {a = 'A', ab = false})",
    "(function() local t = {} for a, b in string.gmatch(s, p) do t[#t + 1] = tostring(a) .. ',' .. tostring(b) "
    "end return table.concat(t, ';') end)()",
};

// A host state without limits: the comparisons share one state for many
// calls, and only the matching is compared here.
lua_State* unlimited_host_state()
{
    // A new interpreter takes its limits from the defaults, so they are cleared just for
    // init_lua() and then restored, which leaves other tests unaffected. The caller owns the state
    // and must close it.
    CorvidaScriptLimits saved;
    Corvida_getDefaultScriptLimits(&saved);
    const CorvidaScriptLimits none = {0, 0, 0, 0};
    Corvida_setDefaultScriptLimits(&none);
    lua_State* L = init_lua();
    Corvida_setDefaultScriptLimits(&saved);
    return L;
}

// Runs every expression of kCalls on one subject and pattern in both states and demands equal
// texts. Failures in both states count as agreement only if the error messages are equal too.
void expect_same(lua_State* stock, lua_State* bounded, const std::string& s, const std::string& p)
{
    for (const char* call : kCalls) {
        EXPECT_EQ(outcome(stock, s, p, call), outcome(bounded, s, p, call))
            << "subject \"" << s << "\" pattern \"" << p << "\" call " << call;
    }
}

TEST(BoundedPatterns, AgreeWithLuasOwnOnATableOfPatterns)
{
    lua_State* stock = luaL_newstate();
    luaL_openlibs(stock);
    lua_State* bounded = unlimited_host_state();
    // Malformed patterns such as "%", "[a" and "(a" are here on purpose, as their errors must
    // match as well. For "f(a(b)c)d" with "%b()", the balanced match is "(a(b)c)", so string.find
    // gives 2 and 8.
    const std::pair<const char*, const char*> cases[] = {
        {"hello world", "o"},
        {"hello world", "(o)(r)"},
        {"hello world", "^h(.-)o"},
        {"hello world", "l+"},
        {"hello world", "l*"},
        {"hello world", "x?l"},
        {"hello world", "%a+"},
        {"hello world", "%A"},
        {"key = value", "(%w+)%s*=%s*(%w+)"},
        {"0x1F, 0x2a", "0x(%x+)"},
        {"[a] [b]", "%[(.-)%]"},
        {"f(a(b)c)d", "%b()"},
        {"THE (quick) fox", "%f[%a]%a+"},
        {"abcabc", "(abc)%1"},
        {"abc", "()b()"},
        {"abc", ""},
        {"", "x*"},
        {"a.b-c", "[%.%-]"},
        {"a]b", "[]]"},
        {"a^b", "[%^b]"},
        {"abc", "[^a]+"},
        {"a-z", "[a-]"},
        {"end$", "$"},
        {"end$", "d$"},
        {"a$b", "a$b"},
        {"abc", "(a(b)c)"},
        {"abc", "%"},
        {"abc", "[a"},
        {"abc", "(a"},
        {"abc", "a)"},
        {"abc", "%2"},
        {"abc", "%b"},
        {"abc", "%f"},
        {"abc", "%g+"},
        {"\x01\x02 x", "%c+"},
        {"Hello", "%u%l+"},
        {"a,b,,c", "([^,]*)"},
        {"aaa", "a-"},
        {"aaa", "^a-$"},
    };
    for (const auto& c : cases)
        expect_same(stock, bounded, c.first, c.second);
    lua_close(stock);
    lua_close(bounded);
}

TEST(BoundedPatterns, AgreeWithLuasOwnOnRandomPatterns)
{
    lua_State* stock = luaL_newstate();
    luaL_openlibs(stock);
    lua_State* bounded = unlimited_host_state();
    // The fixed seed makes each run try the same subjects and patterns, so a mismatch can be
    // reproduced.
    std::mt19937 random(20261218);
    // Joined without regard to sense, so many patterns are malformed, and neighbours can merge
    // into something new: "%" followed by "a" becomes the class "%a".
    const char* const pieces[] = {"a", "b", ".",  "%a", "%d", "[ab]", "[^a]", "*",     "+", "-", "?",
                                  "(", ")", "()", "%1", "^",  "$",    "%b()", "%f[a]", "%", "[", "]"};
    const std::string alphabet = "ab1(). ";
    for (int round = 0; round < 3000; ++round) {
        std::string subject;
        // The length is drawn once, when the loop starts, and lies between 0 and 11, so empty
        // subjects occur. Patterns likewise have 0 to 5 pieces.
        for (int i = static_cast<int>(random() % 12); i > 0; --i)
            subject += alphabet[random() % alphabet.size()];
        std::string pattern;
        for (int i = static_cast<int>(random() % 6); i > 0; --i)
            pattern += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        expect_same(stock, bounded, subject, pattern);
        // Stops at the first pair that differs instead of flooding the output, and still goes on
        // to close both states.
        if (HasFailure())
            break;
    }
    lua_close(stock);
    lua_close(bounded);
}

// The bounded library functions give what Lua's own give, errors included.
TEST(BoundedLibrary, AgreesWithLuasOwn)
{
    lua_State* stock = luaL_newstate();
    luaL_openlibs(stock);
    lua_State* bounded = unlimited_host_state();
    // Overlapping moves are tried in both directions, where copying in the wrong order would
    // overwrite elements not yet read: moving 2 to 4 down to 1 gives 2,3,4,4,5, and 1 to 3 up to 2
    // gives 1,1,2,3,5. The long string.rep has 300001 * 3 + 300000 * 2 = 1500003 bytes and ends in
    // "-abc--abc". math.randomseed(7) makes both states sort the same list.
    const char* const calls[] = {
        "string.rep('ab', 3, ',')",
        "string.rep('ab', 0)",
        "string.rep('', 5, 'x')",
        "string.rep('', 1, 'x')",
        "string.rep('x', 1, 'y')",
        "#string.rep('abc', 300001, '--'), string.rep('abc', 300001, '--'):sub(-9)",
        "string.rep('x', math.maxinteger)",
        "string.rep('x', 2^31)",
        "table.concat({1, 2, 'x'}, ', ')",
        "table.concat({}, 'x')",
        "table.concat({1, 2, 3}, '-', 2, 3)",
        "table.concat({1, {}, 3})",
        "(function() local t = {1, 2, 3} table.insert(t, 1, 0) table.insert(t, 9) return table.concat(t, ',') end)()",
        "table.insert({1}, 5, 0)",
        "table.insert({}, 1, 2, 3)",
        "(function() local t = {1, 2, 3} local r = table.remove(t, 1) return r, table.concat(t, ',') end)()",
        "(function() local t = {1, 2, 3} return table.remove(t), #t end)()",
        "table.remove({})",
        "table.remove({1, 2}, 5)",
        "table.concat(table.move({1, 2, 3, 4, 5}, 2, 4, 1), ',')",
        "table.concat(table.move({1, 2, 3, 4, 5}, 1, 3, 2), ',')",
        "table.concat(table.move({1, 2, 3}, 1, 3, 2, {9}), ',')",
        "table.move({}, 1, math.maxinteger, 2)",
        "table.move({}, -1, math.maxinteger, 2)",
        "select('#', table.unpack({1, 2, nil, 4}, 1, 4))",
        "table.unpack({1, 2, 3}, 2)",
        "table.unpack({}, 1, 1e8)",
        "(function() local t = {5, 3, 8, 1, 9, 2} table.sort(t) return table.concat(t, ',') end)()",
        "(function() local t = {5, 3, 8, 1} table.sort(t, function(a, b) return a > b end) return table.concat(t, ',') "
        "end)()",
        "(function() math.randomseed(7) local t = {} for i = 1, 90 do t[i] = math.random(50) end table.sort(t) "
        "return table.concat(t, ',') end)()",
        "table.sort({3, 1, 'x'})",
        "table.sort({1, 2, 3, 4, 5}, function(a, b) return true end)",
        "xpcall(error, function(m) return 'handled ' .. m end, 'x')",
        "xpcall(function(a, b) return a + b end, print, 2, 3)",
        "xpcall(error, function(m) error('again') end, 'x')",
        "xpcall(error)",
        "(function() local f = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end) "
        "return f(1), f(5) end)()",
        "coroutine.wrap(function() error('x') end)()",
        "(function() local f = coroutine.wrap(function() end) f() return pcall(f) end)()",
        "(function() local co = coroutine.create(function() coroutine.yield() end) coroutine.resume(co) "
        "return coroutine.close(co), coroutine.status(co) end)()",
        "(function() local log = {} pcall(coroutine.wrap(function() local x <close> = setmetatable({}, {__close = "
        "function() log[#log + 1] = 'closed' end}) error('e') end)) return log[1] end)()",
    };
    // The subject and pattern are empty because these expressions use neither s nor p.
    for (const char* call : calls)
        EXPECT_EQ(outcome(stock, "", "", call), outcome(bounded, "", "", call)) << call;
    lua_close(stock);
    lua_close(bounded);
}

// ---- checking a script without running it -------------------------------

struct Problem {
    // Counted in the file that holds the script, not from the start of the script.
    int line;
    int severity;
    // A copy, so that it does not depend on how long the text passed to the callback lives.
    std::string message;
};

// Collects what the checker reports. The script's first line counts as first_line, so with the
// default of 10 a problem on its second line is reported at 11.
std::vector<Problem> check(const char* code, int first_line = 10)
{
    std::vector<Problem> problems;
    // The lambda has no captures, so that it can be passed as a plain function; the vector reaches
    // it through the user pointer.
    const int count = Corvida_checkScript(
        code, first_line,
        [](int line, int severity, const char* message, void* user) {
            static_cast<std::vector<Problem>*>(user)->push_back({line, severity, message});
        },
        &problems);
    // The return value must equal the number of times the callback was called.
    EXPECT_EQ(static_cast<int>(problems.size()), count);
    return problems;
}

TEST(ScriptCheck, NamesWhatTheHostTakesAwayWithItsFileLine)
{
    // The code starting with two newlines has its function on the third line, hence 12. Only the
    // first problem is compared, so in the last row the use of dofile has to be reported ahead of
    // loadfile.
    const struct {
        const char* code;
        int line;
        const char* message;
    } rows[] = {
        {"function f(v)\n  os.execute('x')\nend", 11, "os.execute"},
        {"function f(v) io.write(v) end", 10, "uses io"},
        {"local m = require 'm'", 10, "uses require"},
        {"\n\nfunction f(v) string.dump(f) end", 12, "string.dump"},
        {"function f(v) return debug.traceback() end", 10, "uses debug"},
        {"function f(v) dofile('x'); loadfile('y') end", 10, "uses dofile"},
    };
    for (const auto& row : rows) {
        const std::vector<Problem> problems = check(row.code);
        // The lines below read problems[0], so an empty list must end the test here.
        ASSERT_FALSE(problems.empty()) << row.code;
        EXPECT_EQ(row.line, problems[0].line) << row.code;
        EXPECT_EQ(CORVIDA_SCRIPT_PROBLEM_WARNING, problems[0].severity) << row.code;
        EXPECT_NE(std::string::npos, problems[0].message.find(row.message)) << problems[0].message;
    }
}

TEST(ScriptCheck, LeavesHarmlessUsesAlone)
{
    // The names appear as table keys, as a field of t, inside strings and in both kinds of
    // comment, and none of these is a use of the library. A plain text search would report them.
    // os.time, os.clock and os.date are members the host keeps.
    EXPECT_TRUE(check("function f(v)\n"
                      "  local t = {io = 1, debug = 2}; t.io = os.time() + os.clock()\n"
                      "  local s = 'io.open os.execute' -- io.write in a comment\n"
                      "  --[[ require 'x'\n debug ]] local d = os.date('%Y') .. [==[ io ]==]\n"
                      "  writeReg(1, v)\n"
                      "end")
                    .empty());
}

TEST(ScriptCheck, ReportsACompileErrorInFileLines)
{
    const std::vector<Problem> problems = check("function f(v)\n  writeReg(1, (v)\nend", 20);
    ASSERT_EQ(1u, problems.size());
    EXPECT_EQ(CORVIDA_SCRIPT_PROBLEM_ERROR, problems[0].severity);
    EXPECT_EQ(22, problems[0].line);
    EXPECT_NE(std::string::npos, problems[0].message.find("at line 21")) << problems[0].message;
    // A null script is answered with -1, which cannot be mistaken for a count of problems.
    EXPECT_EQ(-1, Corvida_checkScript(nullptr, 1, nullptr, nullptr));
}

} // namespace
