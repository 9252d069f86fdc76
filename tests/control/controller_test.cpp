// Registration, setting controls by name with clamping, and the messages of
// the control registry.
#include <climits>
#include <cstring>

#include "recording.h"

using Registry = RecordingController;

// Works on a bare state from init_lua, which the caller owns and must close. lua_getglobal pushes
// the value and returns its type, so one call both fetches and checks; lua_iscfunction then tells
// a native binding from a function written in Lua.
TEST(ControllerState, InitLuaOpensLibrariesAndBindsInOrder)
{
    lua_State* L = init_lua();
    ASSERT_NE(nullptr, L);
    for (const char* name : {"SendVR", "GetVR", "writeReg", "readReg"}) {
        EXPECT_EQ(LUA_TFUNCTION, lua_getglobal(L, name)) << name;
        EXPECT_TRUE(lua_iscfunction(L, -1)) << name;
    }
    for (const char* name : {"string", "math", "table", "os", "coroutine", "utf8"})
        EXPECT_EQ(LUA_TTABLE, lua_getglobal(L, name)) << name;
    // What reaches outside the camera is taken away (script_host_test.cpp).
    for (const char* name : {"io", "debug", "package", "require", "dofile", "loadfile", "ctrl_state"})
        EXPECT_EQ(LUA_TNIL, lua_getglobal(L, name)) << name;
    // Nothing was popped: the lookups left 4 + 6 + 7 = 17 values on the stack, and closing the
    // state drops them.
    lua_close(L);
}

// With a null controller, registering zero controls still counts as success because nothing
// failed, while one control gives -1. deinit_controller accepts null, so cleanup code needs no
// check, and init_controller refuses a null place for its result.
TEST(ControllerState, NullControllerIsRefusedNotDereferenced)
{
    Control control = make_control("f", "function f() end");
    EXPECT_EQ(0, register_ctrls(nullptr, &control, 0));
    EXPECT_EQ(-1, register_ctrls(nullptr, &control, 1));
    EXPECT_EQ(-1, set_ctrl(nullptr, "f", 1, nullptr));
    deinit_controller(nullptr);
    EXPECT_EQ(-1, init_controller(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(Registry, StartsEmptyWithCallbacksInPlace)
{
    EXPECT_EQ(nullptr, controller->controls);
    EXPECT_EQ(0u, controller->control_count);
    EXPECT_EQ(nullptr, controller->camera);
    EXPECT_EQ(record_read, controller->read_reg);
    EXPECT_EQ(record_write, controller->write_reg);
    EXPECT_EQ(record_vr_read, controller->vr_read);
    EXPECT_EQ(record_vr_write, controller->vr_write);
    EXPECT_EQ(record_message, controller->message);
}

// The array pointer is stored even when the count is 0, so the caller's array is borrowed from
// that moment. The broken source proves that no script was compiled: it would have produced a
// message.
TEST_F(Registry, CountZeroRunsNothing)
{
    Control broken = make_control("f", "this is not lua");
    EXPECT_EQ(0, register_ctrls(controller, &broken, 0));
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(&broken, controller->controls);
    EXPECT_EQ(0u, controller->control_count);
}

// The result is the number of failed scripts, negated: one broken script of three gives -1, and
// two of three give -2. Scripts after a failure still run, and failed controls keep their place in
// the array, so control_count stays 3.
TEST_F(Registry, FailingScriptsCountAndReportButDoNotStopTheLoop)
{
    Control first = make_control("first", "function first(v) got1 = v end");
    Control broken = make_control("broken", "function broken( end");
    // This one compiles and fails only when its top level runs, whereas broken fails to compile.
    // Both stages count as a failure.
    Control raising = make_control("raising", "error('top level failed')");
    Control third = make_control("third", "function third(v) got3 = v end");

    EXPECT_EQ(-1, register_all({first, broken, third}));
    ASSERT_EQ(1u, messages().size());
    EXPECT_NE(std::string::npos, messages()[0].find("[string \"function broken( end\"]:1:")) << messages()[0];
    EXPECT_EQ(0, set("first", 1));
    EXPECT_EQ(0, set("third", 3));
    EXPECT_EQ(3, number("got3"));

    messages().clear();
    EXPECT_EQ(-2, register_all({broken, first, raising}));
    ASSERT_EQ(2u, messages().size());
    EXPECT_NE(std::string::npos, messages()[1].find("top level failed"));
    EXPECT_EQ(3u, controller->control_count);
}

// Each error value is raised twice, once while a script loads and once inside a control function,
// and both paths must report the same text. Strings and numbers are passed on as text, so 42
// becomes "42"; for other values the type is named, and a __tostring metamethod is not consulted.
TEST_F(Registry, ErrorValuesWithoutTextAreNamedByType)
{
    const struct {
        const char* code;
        const char* message;
    } cases[] = {
        {"error({})", "(error object is a table value)"},
        {"error(nil)", "(error object is a nil value)"},
        {"error(true)", "(error object is a boolean value)"},
        {"error(setmetatable({}, {__tostring = function() return 'x' end}))", "(error object is a table value)"},
        {"error(42)", "42"},
        {"error('plain', 0)", "plain"},
    };
    for (const auto& c : cases) {
        messages().clear();
        EXPECT_EQ(-1, register_code(c.code)) << c.code;
        ASSERT_EQ(1u, messages().size()) << c.code;
        EXPECT_EQ(c.message, messages()[0]) << c.code;

        messages().clear();
        EXPECT_EQ(-1, run(c.code)) << c.code;
        ASSERT_EQ(1u, messages().size()) << c.code;
        EXPECT_EQ(c.message, messages()[0]) << c.code;
    }
}

// A null code is no failure and gives no message, but it also defines nothing, so setting the
// control fails until some other script supplies the global.
TEST_F(Registry, ControlWithoutCodeIsSkipped)
{
    Control empty = make_control("shared", nullptr);
    Control defines = make_control("other", "function shared(v) got = v end");
    EXPECT_EQ(0, register_all({empty}));
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(-1, set("shared", 1));
    EXPECT_EQ("shared not a function\n", messages().back());

    // Its function may come from another control's script; its limits still apply.
    registered.back()[0].max_value = 7;
    // The braces copy the changed record before register_all stores the new list, so max_value 7
    // travels along. Setting 100 then finds the record of shared, clamps to 7 and calls the
    // function that the other control defined.
    EXPECT_EQ(0, register_all({registered.back()[0], defines}));
    EXPECT_EQ(0, set("shared", 100));
    EXPECT_EQ(7, number("got"));
}

// Success, a raised table, a missing function and an error in a function must each leave the Lua
// stack empty.
TEST_F(Registry, ChunkResultsAndErrorsLeaveTheStackAsFound)
{
    EXPECT_EQ(0, register_code("return 1, 2, 3, {}, 'x'"));
    EXPECT_EQ(-1, register_code("error({})"));
    EXPECT_EQ(-1, set("missing", 0));
    EXPECT_EQ(-1, run("error('x')"));
    EXPECT_EQ(0, lua_gettop(lua()));
    // Many registrations do not pile results up.
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(0, register_code("return 1, 2, 3, 4, 5, 6, 7, 8"));
    EXPECT_EQ(0, lua_gettop(lua()));
}

// The lower limit is applied first and the upper one second. With min 10 and max 5, the value 0 is
// raised to 10 and then cut to 5, so the upper limit decides. Swapping the two steps would give
// 10.
TEST_F(Registry, ClampsToTheLimitsOfTheNamedControl)
{
    const struct {
        int64_t min, max, value, expected;
    } cases[] = {
        {0, 100, 50, 50},      {0, 100, -1, 0},
        {0, 100, 101, 100},    {10, 5, 7, 5}, // min above max: max wins
        {10, 5, 0, 5},         {10, 5, 99, 5},
        {-20, -10, -30, -20},  {INT64_MIN, INT64_MAX, INT64_MIN, INT64_MIN},
        {-1, 1, INT64_MAX, 1}, {0, 0xFFFFFFFFLL, -5, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(0, register_all({make_control("apply", "function apply(v) got = v end", c.min, c.max)}));
        EXPECT_EQ(0, set("apply", c.value));
        // Lua hands the number back as a double, so the expected value is converted as well.
        // INT64_MIN is a power of two in size and survives this exactly.
        EXPECT_EQ(double(c.expected), number("got")) << c.min << ".." << c.max << " " << c.value;
    }
}

// Scripts get a float even for whole values: 3 prints as "3.0", which matters to a script that
// builds text from its argument.
TEST_F(Registry, ValueArrivesAsFloat)
{
    EXPECT_EQ(0, register_all({make_control("f", "function f(v) kind = math.type(v); str = tostring(v) end", 0, 10)}));
    EXPECT_EQ(0, set("f", 3));
    EXPECT_EQ("float", text("kind"));
    EXPECT_EQ("3.0", text("str"));
}

// Limits and function are looked up separately. The first record named dup has max 10, so 500
// becomes 10, while the script of b ran later and replaced the global function, so b handles the
// call.
TEST_F(Registry, FirstRecordGivesLimitsLatestScriptGivesFunction)
{
    Control a = make_control("dup", "function dup(v) who = 'a'; got = v end", 0, 10);
    Control b = make_control("dup", "function dup(v) who = 'b'; got = v end", 0, 1000);
    EXPECT_EQ(0, register_all({a, b}));
    EXPECT_EQ(0, set("dup", 500));
    EXPECT_EQ("b", text("who"));
    EXPECT_EQ(10, number("got"));
}

TEST_F(Registry, NamesMatchExactlyAndUnregisteredGlobalsAreCalledUnclamped)
{
    EXPECT_EQ(0, register_all({make_control("Gain",
                                            "function Gain(v) got = v end\n"
                                            "function helper(v) helped = v end",
                                            0, 10)}));
    EXPECT_EQ(-1, set("gain", 5));
    EXPECT_EQ("gain not a function\n", messages().back());
    // helper has no record of its own, and the limit of 10 belongs to Gain alone, so 5000 arrives
    // unchanged.
    EXPECT_EQ(0, set("helper", 5000));
    EXPECT_EQ(5000, number("helped"));

    // A later registration replaces the array; globals of earlier scripts stay.
    EXPECT_EQ(0, register_all({make_control("Other", "function Other() end")}));
    // The record of Gain went away with the old array, so its maximum of 10 no longer applies
    // although its function can still be called.
    EXPECT_EQ(0, set("Gain", 5000));
    EXPECT_EQ(5000, number("got"));
}

// The check is on the value's type: a table with a __call metamethod could be called by Lua code,
// yet it is refused like a number or nil.
TEST_F(Registry, NotAFunctionMessage)
{
    EXPECT_EQ(0, register_code("number = 5; tbl = setmetatable({}, {__call = function() end})"));
    for (const char* name : {"number", "tbl", "nothing"}) {
        messages().clear();
        EXPECT_EQ(-1, set(name, 1)) << name;
        ASSERT_EQ(1u, messages().size());
        EXPECT_EQ(std::string(name) + " not a function\n", messages()[0]);
    }
}

TEST_F(Registry, NotAFunctionMessageIsCutTo255Characters)
{
    // 239 fits exactly; from 240 on the line break is lost.
    for (size_t length : {239, 240, 300}) {
        std::string name(length, 'n');
        messages().clear();
        EXPECT_EQ(-1, set(name.c_str(), 0));
        ASSERT_EQ(1u, messages().size());
        // The suffix has 16 characters including the line break. A name of 239 gives 239 + 16 =
        // 255; one of 240 loses the break; one of 300 leaves just 255 letters and no suffix.
        EXPECT_EQ((name + " not a function\n").substr(0, 255), messages()[0]) << length;
    }
}

// The value 1 does not exceed the bound, while 2 raises. The concatenated argument reads "2.0"
// because it arrives as a float, and Lua puts a position in front, so the text is searched rather
// than compared whole.
TEST_F(Registry, ErrorInTheControlFunction)
{
    EXPECT_EQ(0, register_all({make_control("f", "function f(v) if v > 1 then error('too big: ' .. v) end end")}));
    EXPECT_EQ(0, set("f", 1));
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(-1, set("f", 2));
    ASSERT_EQ(1u, messages().size());
    EXPECT_NE(std::string::npos, messages()[0].find("too big: 2.0")) << messages()[0];
    // The failure changed nothing: the function still works.
    EXPECT_EQ(0, set("f", 0));
}

TEST_F(Registry, WithoutMessageCallbackResultsAreTheSame)
{
    controller->message = nullptr;
    // The syntax error and the raised table make -2; c registers cleanly and fails later, when it
    // is called.
    EXPECT_EQ(-2, register_all({make_control("a", "syntax error here"), make_control("b", "error({})"),
                                make_control("c", "function c() error('x') end")}));
    EXPECT_EQ(-1, set("missing", 0));
    EXPECT_EQ(-1, set("c", 0));
    EXPECT_TRUE(messages().empty());
}

// The missing function is deliberate: the call fails, yet camera and ctrl_state are already set,
// which shows that both are published before the function is looked up. ctrl_state holds the
// controller as a light userdata.
TEST_F(Registry, SetCtrlPublishesControllerAndCameraFirst)
{
    EXPECT_EQ(LUA_TNIL, lua_getglobal(lua(), "ctrl_state"));
    lua_pop(lua(), 1);
    Board other;
    EXPECT_EQ(-1, set_ctrl(controller, "missing", 0, &other));
    EXPECT_EQ(&other, controller->camera);
    EXPECT_EQ(LUA_TLIGHTUSERDATA, lua_getglobal(lua(), "ctrl_state"));
    EXPECT_EQ(controller, lua_touserdata(lua(), -1));
    lua_pop(lua(), 1);

    // A binding called later, from any script, reaches the latest camera.
    EXPECT_EQ(0, register_code("writeReg(1, 2)"));
    ASSERT_EQ(1u, other.calls.size());
    EXPECT_EQ(0u, board.calls.size());
}

TEST(ControllerState, FinalizersRunWhileClosingReachNoCamera)
{
    // The camera of the latest set_ctrl may already be gone when the
    // controller is destroyed; finalizers calling bindings must not reach it.
    Controller* controller = nullptr;
    // A controller of its own instead of the fixture's, because destroying it is the step under
    // observation.
    ASSERT_EQ(0,
              init_controller(&controller, record_read, record_write, record_vr_read, record_vr_write, record_message));
    // Only the full libraries let a script set a finalizer.
    const CorvidaScriptLimits full = {CORVIDA_SCRIPT_FULL_LIBRARIES, 0, 0, 0};
    ASSERT_EQ(0, set_script_limits(controller, &full));
    // The global keep holds the table alive, so its finalizer waits until the state is closed. The
    // closing SendVR() has no arguments and complains on standard error, which leaves a trace that
    // does not depend on the board.
    Control control = make_control("f", "keep = setmetatable({}, {__gc = function()"
                                        "  readReg(1); writeReg(2, 3); SendVR(4, 0, 0, 1, {5}); GetVR(6, 0, 0, 1, {7})"
                                        "  SendVR() end})"
                                        "; function f() end");
    Board board;
    ASSERT_EQ(0, register_ctrls(controller, &control, 1));
    ASSERT_EQ(0, set_ctrl(controller, "f", 0, &board));
    testing::internal::CaptureStderr();
    deinit_controller(controller);
    // The finalizer ran (its last call complains on standard error) ...
    EXPECT_EQ("SensorVR: The fifth parameter is not a table.\n", testing::internal::GetCapturedStderr());
    // ... and nothing reached the board.
    EXPECT_TRUE(board.calls.empty());
}
