// Bounded versions of the library functions whose work is not bounded by the
// memory they make: string.rep of an empty string, the table functions that
// loop over a range or a length a metamethod may give (2^40 elements, say),
// and those that run script code where Lua's hooks may be off. They follow
// Lua 5.4's manual; every element or block they handle is charged to the
// budget, so the time limit and interrupts reach inside them too.
//
// Error handlers: a budget's error is raised inside the instruction hook,
// and Lua runs the message handler of xpcall there, with hooks off, where
// no budget could stop it. So a handler runs only for the script's own
// errors; once the budget is spent the call is ending anyway. A coroutine
// that a budget ended keeps its hooks off too, so closing it (which runs its
// pending __close metamethods) raises the budget's error instead.
//
// Nothing here holds a C++ object with a destructor across a Lua call: the
// budget's errors unwind with longjmp.
#include "control/script_library.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "control/script_budget.h"

namespace corvida {
namespace {

constexpr unsigned kChargeEvery = 1024;
// Instructions one element costs: about what a Lua loop doing the same
// takes (a read, a write, the loop).
constexpr unsigned kElementCost = 4;
constexpr size_t kCopyBlock = size_t{1} << 20; // bytes string.rep copies between charges

// Charges elements handled in C to the budget, in batches.
struct Meter {
    lua_State* L;
    unsigned pending;

    void step()
    {
        pending += kElementCost;
        if (pending >= kChargeEvery) {
            script_budget_charge(L, pending);
            pending = 0;
        }
    }
};

// ---- string.rep ---------------------------------------------------------

// The longest string the string library makes.
constexpr lua_Unsigned kMaxSize =
    sizeof(size_t) < sizeof(int) ? static_cast<lua_Unsigned>(SIZE_MAX) : static_cast<lua_Unsigned>(INT_MAX);

// The result is built by doubling what is made so far, a block at a time; a
// result without bytes is made at once (Lua's own loops n times for it).
int bounded_rep(lua_State* L)
{
    size_t length = 0;
    size_t separator_length = 0;
    const char* s = luaL_checklstring(L, 1, &length);
    const lua_Integer n = luaL_checkinteger(L, 2);
    const char* separator = luaL_optlstring(L, 3, "", &separator_length);
    if (n <= 0 || (length == 0 && (separator_length == 0 || n == 1))) {
        lua_pushliteral(L, "");
        return 1;
    }
    const size_t unit = length + separator_length;
    if (unit < length || static_cast<lua_Unsigned>(unit) > kMaxSize / static_cast<lua_Unsigned>(n))
        return luaL_error(L, "resulting string too large");
    const size_t count = static_cast<size_t>(n);
    const size_t total = count * length + (count - 1) * separator_length;
    luaL_Buffer b;
    char* p = luaL_buffinitsize(L, &b, total);
    // count - 1 units of s and the separator, then s.
    const size_t units = (count - 1) * unit;
    size_t made = 0;
    if (units > 0) {
        std::memcpy(p, s, length);
        std::memcpy(p + length, separator, separator_length);
        made = unit;
    }
    const size_t block = unit >= kCopyBlock ? unit : kCopyBlock / unit * unit;
    while (made < units) {
        size_t copy = made < units - made ? made : units - made;
        if (copy > block)
            copy = block;
        std::memcpy(p + made, p, copy);
        made += copy;
        script_budget_charge(L, 1); // copying is no instruction; the checks are what count
    }
    std::memcpy(p + units, s, length);
    luaL_pushresultsize(&b, total);
    return 1;
}

// ---- the table library ----------------------------------------------------

// What an argument must offer to stand for a table.
constexpr int kRead = 1;
constexpr int kWrite = 2;
constexpr int kLength = 4;

bool has_field(lua_State* L, const char* key, int n)
{
    lua_pushstring(L, key);
    return lua_rawget(L, -n) != LUA_TNIL;
}

// A table, or a value whose metatable has the metamethods asked for.
void check_table(lua_State* L, int arg, int what)
{
    if (lua_type(L, arg) == LUA_TTABLE)
        return;
    int n = 1;
    if (lua_getmetatable(L, arg) && (!(what & kRead) || has_field(L, "__index", ++n)) &&
        (!(what & kWrite) || has_field(L, "__newindex", ++n)) && (!(what & kLength) || has_field(L, "__len", ++n))) {
        lua_pop(L, n);
        return;
    }
    luaL_checktype(L, arg, LUA_TTABLE); // raises
}

lua_Integer checked_length(lua_State* L, int arg, int what)
{
    check_table(L, arg, what | kLength);
    return luaL_len(L, arg);
}

int bounded_insert(lua_State* L)
{
    const lua_Integer end = luaL_intop(+, checked_length(L, 1, kRead | kWrite), 1); // first empty element
    lua_Integer position = end;
    switch (lua_gettop(L)) {
    case 2:
        break;
    case 3: {
        position = luaL_checkinteger(L, 2);
        luaL_argcheck(L, static_cast<lua_Unsigned>(position) - 1u < static_cast<lua_Unsigned>(end), 2,
                      "position out of bounds");
        Meter meter{L, 0};
        for (lua_Integer i = end; i > position; --i) {
            meter.step();
            lua_geti(L, 1, i - 1);
            lua_seti(L, 1, i);
        }
        break;
    }
    default:
        return luaL_error(L, "wrong number of arguments to 'insert'");
    }
    lua_seti(L, 1, position);
    return 0;
}

int bounded_remove(lua_State* L)
{
    const lua_Integer size = checked_length(L, 1, kRead | kWrite);
    lua_Integer position = luaL_optinteger(L, 2, size);
    if (position != size)
        luaL_argcheck(L, static_cast<lua_Unsigned>(position) - 1u <= static_cast<lua_Unsigned>(size), 1,
                      "position out of bounds"); // argument 1, as Lua says
    lua_geti(L, 1, position);
    Meter meter{L, 0};
    for (; position < size; ++position) {
        meter.step();
        lua_geti(L, 1, position + 1);
        lua_seti(L, 1, position);
    }
    lua_pushnil(L);
    lua_seti(L, 1, position);
    return 1;
}

int bounded_move(lua_State* L)
{
    const lua_Integer first = luaL_checkinteger(L, 2);
    const lua_Integer last = luaL_checkinteger(L, 3);
    const lua_Integer to = luaL_checkinteger(L, 4);
    const int destination = !lua_isnoneornil(L, 5) ? 5 : 1;
    check_table(L, 1, kRead);
    check_table(L, destination, kWrite);
    if (last >= first) {
        luaL_argcheck(L, first > 0 || last < LUA_MAXINTEGER + first, 3, "too many elements to move");
        const lua_Integer n = last - first + 1;
        luaL_argcheck(L, to <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
        Meter meter{L, 0};
        if (to > last || to <= first || (destination != 1 && !lua_compare(L, 1, destination, LUA_OPEQ))) {
            for (lua_Integer i = 0; i < n; ++i) {
                meter.step();
                lua_geti(L, 1, first + i);
                lua_seti(L, destination, to + i);
            }
        } else {
            for (lua_Integer i = n - 1; i >= 0; --i) {
                meter.step();
                lua_geti(L, 1, first + i);
                lua_seti(L, destination, to + i);
            }
        }
    }
    lua_pushvalue(L, destination);
    return 1;
}

void add_field(lua_State* L, luaL_Buffer* b, lua_Integer i)
{
    lua_geti(L, 1, i);
    if (!lua_isstring(L, -1))
        luaL_error(L, "invalid value (%s) at index %I in table for 'concat'", luaL_typename(L, -1),
                   static_cast<LUAI_UACINT>(i));
    luaL_addvalue(b);
}

int bounded_concat(lua_State* L)
{
    lua_Integer last = checked_length(L, 1, kRead);
    size_t separator_length = 0;
    const char* separator = luaL_optlstring(L, 2, "", &separator_length);
    lua_Integer i = luaL_optinteger(L, 3, 1);
    last = luaL_opt(L, luaL_checkinteger, 4, last);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    Meter meter{L, 0};
    for (; i < last; ++i) {
        meter.step();
        add_field(L, &b, i);
        luaL_addlstring(&b, separator, separator_length);
    }
    if (i == last)
        add_field(L, &b, i);
    luaL_pushresult(&b);
    return 1;
}

int bounded_unpack(lua_State* L)
{
    lua_Integer i = luaL_optinteger(L, 2, 1);
    const lua_Integer last = luaL_opt(L, luaL_checkinteger, 3, luaL_len(L, 1));
    if (i > last)
        return 0;
    lua_Unsigned n = static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(i);
    if (n >= static_cast<unsigned>(INT_MAX) || !lua_checkstack(L, static_cast<int>(++n)))
        return luaL_error(L, "too many results to unpack");
    Meter meter{L, 0};
    for (; i < last; ++i) {
        meter.step();
        lua_geti(L, 1, i);
    }
    lua_geti(L, 1, last);
    return static_cast<int>(n);
}

// table.sort: Lua's quicksort (median of three, a randomized pivot for large
// ranges and after unbalanced partitions), one charge per comparison.
using Index = unsigned int;
constexpr Index kRandomLimit = 100;

unsigned random_pivot_seed()
{
    const clock_t c = std::clock();
    const time_t t = std::time(nullptr);
    return static_cast<unsigned>(c) + static_cast<unsigned>(t);
}

void set_two(lua_State* L, lua_Integer i, lua_Integer j)
{
    lua_seti(L, 1, i);
    lua_seti(L, 1, j);
}

bool sort_less(lua_State* L, Meter& meter, int a, int b)
{
    meter.step();
    if (lua_isnil(L, 2))
        return lua_compare(L, a, b, LUA_OPLT) != 0;
    lua_pushvalue(L, 2);
    lua_pushvalue(L, a - 1);
    lua_pushvalue(L, b - 2);
    lua_call(L, 2, 1);
    const bool less = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return less;
}

// Pivot P on top of the stack; a[lo] <= P == a[up - 1] <= a[up].
Index partition(lua_State* L, Meter& meter, Index lo, Index up)
{
    Index i = lo;
    Index j = up - 1;
    for (;;) {
        while (lua_geti(L, 1, ++i), sort_less(L, meter, -1, -2)) {
            if (i == up - 1)
                luaL_error(L, "invalid order function for sorting");
            lua_pop(L, 1);
        }
        while (lua_geti(L, 1, --j), sort_less(L, meter, -3, -1)) {
            if (j < i)
                luaL_error(L, "invalid order function for sorting");
            lua_pop(L, 1);
        }
        if (j < i) {
            lua_pop(L, 1);
            set_two(L, up - 1, i);
            return i;
        }
        set_two(L, i, j);
    }
}

Index choose_pivot(Index lo, Index up, unsigned seed)
{
    const Index quarter = (up - lo) / 4;
    return seed % (quarter * 2) + (lo + quarter);
}

void sort_range(lua_State* L, Meter& meter, Index lo, Index up, unsigned seed)
{
    while (lo < up) {
        lua_geti(L, 1, lo);
        lua_geti(L, 1, up);
        if (sort_less(L, meter, -1, -2))
            set_two(L, lo, up);
        else
            lua_pop(L, 2);
        if (up - lo == 1)
            break;
        Index p = up - lo < kRandomLimit || seed == 0 ? (lo + up) / 2 : choose_pivot(lo, up, seed);
        lua_geti(L, 1, p);
        lua_geti(L, 1, lo);
        if (sort_less(L, meter, -2, -1)) {
            set_two(L, p, lo);
        } else {
            lua_pop(L, 1);
            lua_geti(L, 1, up);
            if (sort_less(L, meter, -1, -2))
                set_two(L, p, up);
            else
                lua_pop(L, 2);
        }
        if (up - lo == 2)
            break;
        lua_geti(L, 1, p);
        lua_pushvalue(L, -1);
        lua_geti(L, 1, up - 1);
        set_two(L, p, up - 1);
        p = partition(L, meter, lo, up);
        Index smaller;
        if (p - lo < up - p) {
            sort_range(L, meter, lo, p - 1, seed);
            smaller = p - lo;
            lo = p + 1;
        } else {
            sort_range(L, meter, p + 1, up, seed);
            smaller = up - p;
            up = p - 1;
        }
        if ((up - lo) / 128 > smaller)
            seed = random_pivot_seed();
    }
}

int bounded_sort(lua_State* L)
{
    const lua_Integer n = checked_length(L, 1, kRead | kWrite);
    if (n > 1) {
        luaL_argcheck(L, n < INT_MAX, 1, "array too big");
        if (!lua_isnoneornil(L, 2))
            luaL_checktype(L, 2, LUA_TFUNCTION);
        lua_settop(L, 2);
        Meter meter{L, 0};
        sort_range(L, meter, 1, static_cast<Index>(n), 0);
    }
    return 0;
}

// ---- error handlers and coroutines ------------------------------------------

// The message handler xpcall installs: the script's handler (upvalue 1) for
// the script's own errors, nothing for a budget's.
int guarded_handler(lua_State* L)
{
    lua_settop(L, 1);
    if (script_budget_spent(L))
        return 1;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, 1, 1);
    return 1;
}

int finish_pcall(lua_State* L, int status, lua_KContext extra)
{
    if (status != LUA_OK && status != LUA_YIELD) {
        lua_pushboolean(L, 0);
        lua_pushvalue(L, -2);
        return 2;
    }
    return lua_gettop(L) - static_cast<int>(extra);
}

int bounded_xpcall(lua_State* L)
{
    const int n = lua_gettop(L);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, guarded_handler, 1);
    lua_replace(L, 2);
    lua_pushboolean(L, 1); // first result
    lua_pushvalue(L, 1);   // the function
    lua_rotate(L, 3, 2);   // both below the function's arguments
    const int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, finish_pcall);
    return finish_pcall(L, status, 2);
}

// Resumes co with narg arguments of L: the number of results moved to L, or
// -1 with the error on top of L.
int resume(lua_State* L, lua_State* co, int narg)
{
    if (!lua_checkstack(co, narg)) {
        lua_pushliteral(L, "too many arguments to resume");
        return -1;
    }
    lua_xmove(L, co, narg);
    int results = 0;
    const int status = lua_resume(co, L, narg, &results);
    if (status == LUA_OK || status == LUA_YIELD) {
        if (!lua_checkstack(L, results + 1)) {
            lua_pop(co, results);
            lua_pushliteral(L, "too many results to resume");
            return -1;
        }
        lua_xmove(co, L, results);
        return results;
    }
    lua_xmove(co, L, 1);
    return -1;
}

int wrapped_step(lua_State* L)
{
    lua_State* co = lua_tothread(L, lua_upvalueindex(1));
    const int results = resume(L, co, lua_gettop(L));
    if (results >= 0)
        return results;
    int status = lua_status(co);
    if (status != LUA_OK && status != LUA_YIELD) {
        if (script_budget_spent(L))
            script_budget_raise(L);
        status = lua_resetthread(co); // runs its pending __close metamethods
        lua_xmove(co, L, 1);
    }
    if (status != LUA_ERRMEM && lua_type(L, -1) == LUA_TSTRING) {
        luaL_where(L, 1);
        lua_insert(L, -2);
        lua_concat(L, 2);
    }
    return lua_error(L);
}

int bounded_wrap(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_State* co = lua_newthread(L);
    lua_pushvalue(L, 1);
    lua_xmove(L, co, 1);
    lua_pushcclosure(L, wrapped_step, 1);
    return 1;
}

// coroutine.close, refused once the budget is spent (upvalue 1: Lua's own).
int bounded_close(lua_State* L)
{
    if (script_budget_spent(L))
        script_budget_raise(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

void set_functions(lua_State* L, const char* library, const luaL_Reg* functions)
{
    if (lua_getglobal(L, library) == LUA_TTABLE)
        luaL_setfuncs(L, functions, 0);
    lua_pop(L, 1);
}

} // namespace

void install_bounded_library(lua_State* L)
{
    static const luaL_Reg string_functions[] = {{"rep", bounded_rep}, {nullptr, nullptr}};
    static const luaL_Reg table_functions[] = {
        {"concat", bounded_concat}, {"insert", bounded_insert}, {"move", bounded_move}, {"remove", bounded_remove},
        {"sort", bounded_sort},     {"unpack", bounded_unpack}, {nullptr, nullptr}};
    set_functions(L, "string", string_functions);
    set_functions(L, "table", table_functions);
    lua_pushcfunction(L, bounded_xpcall);
    lua_setglobal(L, "xpcall");
    if (lua_getglobal(L, "coroutine") == LUA_TTABLE) {
        lua_pushcfunction(L, bounded_wrap);
        lua_setfield(L, -2, "wrap");
        lua_getfield(L, -1, "close");
        lua_pushcclosure(L, bounded_close, 1);
        lua_setfield(L, -2, "close");
    }
    lua_pop(L, 1);
}

} // namespace corvida
