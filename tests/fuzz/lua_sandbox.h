// The Lua state of a fuzz target made safe to run arbitrary chunks in.
//
// A control script may fail, never crash its host. What Lua itself allows is
// kept out of the fuzz targets, not out of the library: the state gets a
// memory cap and an instruction budget per registration or setting, and the
// standard functions are removed that reach the process or the file system
// (os.exit, os.execute, io, require, ...), that can forge a light userdata or
// lift the budget (debug), that load binary chunks (string.dump, load in
// binary mode: Lua does not verify bytecode), or that run for unbounded time
// inside one C call (the string pattern functions). Vendor scripts in the
// library keep all of these, as Lua 5.4 always offers them.
#ifndef CORVIDA_TESTS_FUZZ_LUA_SANDBOX_H
#define CORVIDA_TESTS_FUZZ_LUA_SANDBOX_H

#include <cstdio>
#include <cstdlib>

#include <lua.hpp>

namespace fuzz {
namespace detail {

// Memory cap: the bytes the scripts may hold beyond what the fresh state had.
constexpr long long kMemoryCap = 32ll << 20;
inline long long memory_used = 0;

inline void* capped_alloc(void*, void* block, size_t old_size, size_t new_size)
{
    const long long old_bytes = block != nullptr ? static_cast<long long>(old_size) : 0;
    if (new_size == 0) {
        std::free(block);
        memory_used -= old_bytes;
        return nullptr;
    }
    if (memory_used - old_bytes + static_cast<long long>(new_size) > kMemoryCap)
        return nullptr; // Lua raises its memory error
    void* grown = std::realloc(block, new_size);
    if (grown != nullptr)
        memory_used += static_cast<long long>(new_size) - old_bytes;
    return grown;
}

// Instruction budget per registration or setting, counted in steps of 1000:
// enough for any real control script, small enough to keep the fuzzer fast.
constexpr long kBudgetSteps = 200;
inline long steps_left = 0;

inline void budget_hook(lua_State* L, lua_Debug*)
{
    if (--steps_left < 0)
        luaL_error(L, "instruction budget spent");
}

const char kSandbox[] = R"(
os.exit, os.execute, os.remove, os.rename, os.tmpname, os.getenv = nil
io, debug, package, require, dofile, loadfile = nil
print = function() end
string.dump, string.find, string.match, string.gmatch, string.gsub = nil
local text_load = load
load = function(chunk, name, _, env) return text_load(chunk, name, "t", env) end
)";

} // namespace detail

// Call before each registration or setting.
inline void refill_budget() { detail::steps_left = detail::kBudgetSteps; }

inline void sandbox(lua_State* L)
{
    detail::memory_used = 0;
    lua_setallocf(L, detail::capped_alloc, nullptr);
    if (luaL_dostring(L, detail::kSandbox) != LUA_OK) {
        std::fprintf(stderr, "the sandbox did not load\n");
        std::abort();
    }
    lua_sethook(L, detail::budget_hook, LUA_MASKCOUNT, 1000);
    refill_budget();
}

} // namespace fuzz

#endif
