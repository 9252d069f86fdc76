// The budget of the script host: how much work, memory and time one call into
// a control script may take, and the interrupt that ends a call at once.
//
// The accounting lives with the state's allocator, so that every state made
// by init_lua has it, and it is freed when the state's last block goes.
#ifndef CORVIDA_SCRIPT_BUDGET_H
#define CORVIDA_SCRIPT_BUDGET_H

#include <csignal>
#include <cstddef>
#include <cstdint>

#include <lua.hpp>

#include "corvida/controller.h"

namespace corvida {

// A new state with the budget's allocator and instruction hook, limited as
// the process-wide default says; null when memory runs out.
lua_State* script_state_new();

// The limits of the state (CORVIDA_SCRIPT_FULL_LIBRARIES among the flags).
void script_limits_get(lua_State* L, CorvidaScriptLimits* limits);
void script_limits_set(lua_State* L, const CorvidaScriptLimits& limits);

// The process-wide default for states made from now on.
void script_default_limits_get(CorvidaScriptLimits* limits);
void script_default_limits_set(const CorvidaScriptLimits& limits);

// Starts one call into the scripts of the state (a script's load, a control's
// function); `what` names it in the error texts and must live until the call
// ends.
void script_budget_begin(lua_State* L, const char* what);

// Charges `steps` instructions to the running call and checks its time and
// the interrupt; raises a Lua error when the call is over budget.
void script_budget_charge(lua_State* L, uint64_t steps);

// True once a budget ended the running call (or an interrupt did): the call
// fails, however the script handles the error.
bool script_budget_spent(lua_State* L);

// Raises the error of the spent budget again.
[[noreturn]] void script_budget_raise(lua_State* L);

// Tells the budget that the running call failed: a memory error after the cap
// refused a block makes the memory budget its cause.
void script_budget_failed(lua_State* L);

// After a failed call: the status of the budget that ended it
// (CORVIDA_SCRIPT_BUDGET_ERROR, CORVIDA_SCRIPT_INTERRUPTED) and its text, or 0
// when the script failed by itself.
int script_budget_outcome(lua_State* L, char* text, size_t size);

// Counts one interrupt; every running call ends at its next check.
// Async-signal-safe.
void script_interrupt();

// While *flag is not 0, every call into a script ends at its first check.
void script_interrupt_flag(const volatile sig_atomic_t* flag);

// The interrupts counted so far, and whether one came after such a mark (or
// the flag is set).
unsigned script_interrupt_mark();
bool script_interrupted_since(unsigned mark);

} // namespace corvida

#endif
