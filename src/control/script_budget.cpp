// The budget of the script host. Each interpreter's allocator carries an
// account: the limits, the memory in use and the state of the running call.
// An instruction hook every kHookEvery instructions charges the call and
// checks its deadline and the interrupt counter.
#include "control/script_budget.h"

#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace corvida {
namespace {

constexpr int kHookEvery = 1000;

struct Account {
    CorvidaScriptLimits limits;
    size_t used;           // bytes the interpreter holds
    bool live;             // the state's first block is allocated
    bool memory_refused;   // the cap refused a block during this call
    uint64_t instructions; // charged to this call
    int64_t deadline_ns;   // monotonic; 0 for none
    unsigned interrupts;   // the interrupt counter when this call began
    int outcome;           // budget that ended this call, or 0
    const char* what;      // the call, for messages
    char text[192];        // what ended it
};

std::atomic<unsigned> g_interrupts{0};
std::atomic<const volatile sig_atomic_t*> g_interrupt_flag{nullptr};
thread_local bool t_account_freed = false;
static_assert(std::atomic<unsigned>::is_always_lock_free, "the interrupt must be async-signal-safe");

std::mutex g_default_mutex;
CorvidaScriptLimits g_default_limits = {0, CORVIDA_SCRIPT_DEFAULT_MILLISECONDS, CORVIDA_SCRIPT_DEFAULT_INSTRUCTIONS,
                                        CORVIDA_SCRIPT_DEFAULT_MEMORY_BYTES};

int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

Account* account_of(lua_State* L)
{
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    return static_cast<Account*>(ud);
}

// Lua's allocator contract: free when new_size is 0, otherwise (re)allocate;
// old_size is the block's size only when block is not null. Shrinking is
// always allowed, so the collector can give memory back at the cap.
void* account_alloc(void* ud, void* block, size_t old_size, size_t new_size)
{
    auto* account = static_cast<Account*>(ud);
    const size_t old_bytes = block != nullptr ? old_size : 0;
    if (new_size == 0) {
        std::free(block);
        account->used -= old_bytes;
        // The state's main block is freed last, when the state closes.
        if (account->used == 0 && account->live) {
            std::free(account);
            t_account_freed = true;
        }
        return nullptr;
    }
    const uint64_t cap = account->limits.max_memory_bytes;
    if (cap != 0 && new_size > old_bytes && account->used - old_bytes + new_size > cap) {
        account->memory_refused = true;
        return nullptr; // Lua raises its memory error
    }
    void* grown = std::realloc(block, new_size);
    if (grown != nullptr) {
        account->used = account->used - old_bytes + new_size;
        account->live = true;
    }
    return grown;
}

[[noreturn]] void spend(lua_State* L, Account* account, int outcome, const char* budget)
{
    if (account->outcome == 0) {
        account->outcome = outcome;
        std::snprintf(account->text, sizeof account->text, "%s: %s", account->what ? account->what : "script", budget);
    }
    // From now on every instruction of this call checks again, so a script
    // that catches the error with pcall cannot go on for long.
    lua_sethook(L, lua_gethook(L), LUA_MASKCOUNT, 1);
    luaL_error(L, "%s", account->text);
    std::abort(); // not reached: luaL_error does not return
}

// Each thread (coroutine) of a state has its own hook count.
void budget_hook(lua_State* L, lua_Debug*) { script_budget_charge(L, static_cast<uint64_t>(lua_gethookcount(L))); }

void install(lua_State* L) { lua_sethook(L, budget_hook, LUA_MASKCOUNT, kHookEvery); }

} // namespace

lua_State* script_state_new()
{
    auto* account = static_cast<Account*>(std::calloc(1, sizeof(Account)));
    if (account == nullptr)
        return nullptr;
    script_default_limits_get(&account->limits);
    t_account_freed = false;
    lua_State* L = lua_newstate(account_alloc, account);
    if (L == nullptr) {
        // A state that failed half-way has freed its blocks, and with them
        // the account.
        if (!t_account_freed)
            std::free(account);
        return nullptr;
    }
    lua_atpanic(L, [](lua_State* state) -> int {
        std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", lua_tostring(state, -1));
        return 0; // Lua aborts, as with luaL_newstate's handler
    });
    install(L);
    return L;
}

void script_limits_get(lua_State* L, CorvidaScriptLimits* limits) { *limits = account_of(L)->limits; }

void script_limits_set(lua_State* L, const CorvidaScriptLimits& limits) { account_of(L)->limits = limits; }

void script_default_limits_get(CorvidaScriptLimits* limits)
{
    std::lock_guard<std::mutex> lock(g_default_mutex);
    *limits = g_default_limits;
}

void script_default_limits_set(const CorvidaScriptLimits& limits)
{
    std::lock_guard<std::mutex> lock(g_default_mutex);
    g_default_limits = limits;
}

void script_budget_begin(lua_State* L, const char* what)
{
    Account* account = account_of(L);
    account->what = what;
    account->instructions = 0;
    account->memory_refused = false;
    account->outcome = 0;
    account->text[0] = '\0';
    account->interrupts = g_interrupts.load(std::memory_order_relaxed);
    const uint32_t ms = account->limits.max_milliseconds;
    account->deadline_ns = ms != 0 ? monotonic_ns() + static_cast<int64_t>(ms) * 1000000 : 0;
    install(L); // undoes the every-instruction checks of a spent call
    // Interrupted already: the call ends at its first instruction.
    const volatile sig_atomic_t* flag = g_interrupt_flag.load(std::memory_order_relaxed);
    if (flag != nullptr && *flag != 0)
        lua_sethook(L, budget_hook, LUA_MASKCOUNT, 1);
}

void script_budget_charge(lua_State* L, uint64_t steps)
{
    Account* account = account_of(L);
    if (account->outcome != 0)
        spend(L, account, account->outcome, "");
    const volatile sig_atomic_t* flag = g_interrupt_flag.load(std::memory_order_relaxed);
    if (g_interrupts.load(std::memory_order_relaxed) != account->interrupts || (flag != nullptr && *flag != 0))
        spend(L, account, CORVIDA_SCRIPT_INTERRUPTED, "interrupted");
    account->instructions += steps;
    const uint64_t max_instructions = account->limits.max_instructions;
    if (max_instructions != 0 && account->instructions > max_instructions) {
        char budget[96];
        std::snprintf(budget, sizeof budget, "instruction budget spent (%" PRIu64 " instructions)", max_instructions);
        spend(L, account, CORVIDA_SCRIPT_BUDGET_ERROR, budget);
    }
    if (account->deadline_ns != 0 && monotonic_ns() > account->deadline_ns) {
        char budget[96];
        std::snprintf(budget, sizeof budget, "time budget spent (%" PRIu32 " ms)", account->limits.max_milliseconds);
        spend(L, account, CORVIDA_SCRIPT_BUDGET_ERROR, budget);
    }
}

bool script_budget_spent(lua_State* L) { return account_of(L)->outcome != 0; }

void script_budget_raise(lua_State* L)
{
    Account* account = account_of(L);
    spend(L, account, account->outcome != 0 ? account->outcome : CORVIDA_SCRIPT_BUDGET_ERROR, "budget spent");
}

void script_budget_failed(lua_State* L)
{
    Account* account = account_of(L);
    if (account->outcome == 0 && account->memory_refused) {
        account->outcome = CORVIDA_SCRIPT_BUDGET_ERROR;
        std::snprintf(account->text, sizeof account->text, "%s: memory budget spent (%" PRIu64 " bytes)",
                      account->what ? account->what : "script", account->limits.max_memory_bytes);
    }
}

int script_budget_outcome(lua_State* L, char* text, size_t size)
{
    Account* account = account_of(L);
    if (text != nullptr && size > 0)
        std::snprintf(text, size, "%s", account->outcome != 0 ? account->text : "");
    return account->outcome;
}

void script_interrupt() { g_interrupts.fetch_add(1, std::memory_order_relaxed); }

void script_interrupt_flag(const volatile sig_atomic_t* flag) { g_interrupt_flag.store(flag); }

unsigned script_interrupt_mark() { return g_interrupts.load(std::memory_order_relaxed); }

bool script_interrupted_since(unsigned mark)
{
    const volatile sig_atomic_t* flag = g_interrupt_flag.load(std::memory_order_relaxed);
    return g_interrupts.load(std::memory_order_relaxed) != mark || (flag != nullptr && *flag != 0);
}

} // namespace corvida
