// Bounded versions of Lua's pattern functions (string.find, string.match,
// string.gmatch, string.gsub). They follow the pattern language of Lua 5.4's
// manual exactly, but every matching step is charged to the script's budget:
// the stock functions can backtrack for hours inside one C call, where the
// instruction hook never runs.
#include "control/script_patterns.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "control/script_budget.h"

namespace corvida {
namespace {

// Backtracking matcher for Lua patterns, with the script functions built on it. The entry
// functions read their arguments from the Lua stack, point a Matcher at subject and pattern with
// prepare(), then call reset() and match() for one start position after another. A non-null result
// is the end of the match, which push_captures() or add_replacement() turns into Lua values.
// match() and match_here() recurse through the expand and capture helpers, which also match the
// rest of the pattern, so failure there means going back to try something else. A plain
// string.find goes through find_plain() instead. Subject and pattern are borrowed from Lua
// strings, which must stay reachable while a Matcher points into them.
constexpr int kMaxCaptures = 32;      // as many as stock Lua allows
constexpr int kMaxMatchDepth = 200;   // nesting of the matcher, as stock Lua
// The two marks share the length field with real lengths. They are negative because a capture
// closes at or after the place it opened, so a real length is at least 0.
constexpr ptrdiff_t kUnfinished = -1; // capture opened, not closed yet
constexpr ptrdiff_t kPosition = -2;   // "()" capture
constexpr unsigned kChargeEvery = 1024;

struct Capture {
    const char* init;
    ptrdiff_t length;
};

// Usable after prepare(). level counts the captures opened so far; entries of capture from level
// on are stale or unset and must not be read. The struct owns nothing, so a Lua error may jump
// over it and gmatch may keep it in raw userdata memory.
struct Matcher {
    lua_State* L;
    const char* src_init;
    const char* src_end;
    const char* pattern_end;
    int depth;
    int level;
    unsigned steps;
    Capture capture[kMaxCaptures];

    // Needed before each attempt, since a successful or raising one leaves level or depth behind.
    // steps is left alone so that short attempts add up: 300 attempts of 4 steps make 1200, which
    // is one charge with 176 still counted.
    void reset()
    {
        level = 0;
        depth = 0;
    }

    void step()
    {
        // The count is cleared before the charge because the test is for equality: if the charge
        // raised with 1024 still in place, a later step would go to 1025 and miss the limit.
        if (++steps == kChargeEvery) {
            steps = 0;
            script_budget_charge(L, kChargeEvery);
        }
    }

    // Matches the pattern from p to its end against the subject at s. Returns the end of the
    // matched text, or null.
    const char* match(const char* s, const char* p);

  private:
    const char* match_here(const char* s, const char* p);
    const char* class_end(const char* p);
    bool single_match(const char* s, const char* p, const char* ep);
    const char* max_expand(const char* s, const char* p, const char* ep);
    const char* min_expand(const char* s, const char* p, const char* ep);
    const char* start_capture(const char* s, const char* p, ptrdiff_t what);
    const char* end_capture(const char* s, const char* p);
    const char* match_balance(const char* s, const char* p);
    int capture_to_close();
    int check_capture(int digit);
};

// Both arguments must be unsigned char values, as the ctype functions are undefined for other
// negative ints. A capital class letter inverts the result: for 'D' and '7', isdigit holds, so the
// answer is false.
bool class_matches(int c, int cl)
{
    bool result;
    switch (std::tolower(cl)) {
    case 'a':
        result = std::isalpha(c);
        break;
    case 'c':
        result = std::iscntrl(c);
        break;
    case 'd':
        result = std::isdigit(c);
        break;
    case 'g':
        result = std::isgraph(c);
        break;
    case 'l':
        result = std::islower(c);
        break;
    case 'p':
        result = std::ispunct(c);
        break;
    case 's':
        result = std::isspace(c);
        break;
    case 'u':
        result = std::isupper(c);
        break;
    case 'w':
        result = std::isalnum(c);
        break;
    case 'x':
        result = std::isxdigit(c);
        break;
    // Returns ahead of the inversion below, so an escaped capital that names no class, such as %Z,
    // matches just that letter.
    default:
        return cl == c; // an escaped character stands for itself
    }
    return std::isupper(cl) ? !result : result;
}

// p is at '[', last at the closing ']'.
bool set_matches(int c, const char* p, const char* last)
{
    bool negate = false;
    ++p;
    if (*p == '^') {
        negate = true;
        ++p;
    }
    // A '-' makes a range when a character follows it inside the set. In "[a-]" p + 2 is already
    // last, so 'a' and '-' are each taken literally.
    for (; p < last; ++p) {
        if (*p == '%' && p + 1 < last) {
            ++p;
            if (class_matches(c, static_cast<unsigned char>(*p)))
                return !negate;
        } else if (p[1] == '-' && p + 2 < last) {
            if (static_cast<unsigned char>(p[0]) <= c && c <= static_cast<unsigned char>(p[2]))
                return !negate;
            // Together with the loop's own increment this passes all three characters of the
            // range.
            p += 2;
        } else if (static_cast<unsigned char>(*p) == c) {
            return !negate;
        }
    }
    return negate;
}

// Returns the position just past one single-character item, where a repetition sign may stand: for
// "[a-z]+" that is the '+'.
const char* Matcher::class_end(const char* p)
{
    const char c = *p++;
    if (c == '%') {
        if (p >= pattern_end)
            luaL_error(L, "malformed pattern (ends with '%%')");
        return p + 1;
    }
    if (c == '[') {
        if (*p == '^')
            ++p;
        // The first character of a set is taken as is, so "[]]" holds ']'.
        do {
            if (p >= pattern_end)
                luaL_error(L, "malformed pattern (missing ']')");
            // An escaped character is skipped whole, so "[%]]" ends at the second ']'. The loop
            // condition may read the byte at pattern_end; Lua ends its strings with a zero there,
            // so the loop goes round once more and raises.
            const char d = *p++;
            if (d == '%' && p < pattern_end)
                ++p;
        } while (*p != ']');
        return p + 1;
    }
    return p;
}

bool Matcher::single_match(const char* s, const char* p, const char* ep)
{
    // The end of the subject matches no item, not even '.', so the byte below is read within the
    // subject.
    if (s >= src_end)
        return false;
    const int c = static_cast<unsigned char>(*s);
    switch (*p) {
    case '.':
        return true;
    case '%':
        return class_matches(c, static_cast<unsigned char>(p[1]));
    case '[':
        return set_matches(c, p, ep - 1);
    default:
        return static_cast<unsigned char>(*p) == c;
    }
}

// Greedy: takes as many characters as the item accepts, then gives them back one by one until the
// rest matches. For "a*ab" on "aaab" count reaches 3, the rest fails at 'b', and count 2 succeeds.
// For '+' the caller has already accepted one character, so a count of 0 is still valid.
const char* Matcher::max_expand(const char* s, const char* p, const char* ep)
{
    ptrdiff_t count = 0;
    while (single_match(s + count, p, ep)) {
        step();
        ++count;
    }
    for (; count >= 0; --count) {
        const char* end = match(s + count, ep + 1);
        if (end != nullptr)
            return end;
    }
    return nullptr;
}

// Lazy: tries the rest first and takes one more character after each failure. "a-b" on "aab" fails
// at offsets 0 and 1 and succeeds at 2. There is no step() here because each match() call counts
// at least one.
const char* Matcher::min_expand(const char* s, const char* p, const char* ep)
{
    for (;;) {
        const char* end = match(s, ep + 1);
        if (end != nullptr)
            return end;
        if (!single_match(s, p, ep))
            return nullptr;
        ++s;
    }
}

const char* Matcher::start_capture(const char* s, const char* p, ptrdiff_t what)
{
    if (level >= kMaxCaptures)
        luaL_error(L, "too many captures");
    // The slot is filled before the rest is matched, since a ')' or back reference further on
    // looks it up. On failure the level is given back, so the caller's next alternative sees the
    // captures as they were.
    capture[level].init = s;
    capture[level].length = what;
    ++level;
    const char* end = match(s, p);
    if (end == nullptr)
        --level;
    return end;
}

// Searches from the newest capture down, which pairs brackets by nesting: in "(a(b))" the first
// ')' closes index 1 and the second index 0.
int Matcher::capture_to_close()
{
    for (int i = level - 1; i >= 0; --i) {
        if (capture[i].length == kUnfinished)
            return i;
    }
    return luaL_error(L, "invalid pattern capture");
}

// Reopens the capture when the rest fails, so that it can close elsewhere. For "(a*)ab" on "aab"
// it first closes with length 2, is reopened, then closes with length 1.
const char* Matcher::end_capture(const char* s, const char* p)
{
    const int i = capture_to_close();
    capture[i].length = s - capture[i].init;
    const char* end = match(s, p);
    if (end == nullptr)
        capture[i].length = kUnfinished;
    return end;
}

const char* Matcher::match_balance(const char* s, const char* p)
{
    if (p + 1 >= pattern_end)
        luaL_error(L, "malformed pattern (missing arguments to '%%b')");
    if (s >= src_end || *s != *p)
        return nullptr;
    const char open = p[0];
    const char close = p[1];
    int depth_of_set = 1;
    while (++s < src_end) {
        step();
        // The closing character is tested first, so with equal delimiters, as in %b'', the second
        // one ends the match instead of nesting deeper.
        if (*s == close) {
            if (--depth_of_set == 0)
                return s + 1;
        } else if (*s == open) {
            ++depth_of_set;
        }
    }
    return nullptr;
}

int Matcher::check_capture(int digit)
{
    const int i = digit - '1';
    // The capture must already be closed: "(a%1)" raises, because %1 refers to the capture it
    // stands in. %0 gives index -1 and raises too.
    if (i < 0 || i >= level || capture[i].length == kUnfinished)
        return luaL_error(L, "invalid capture index %%%d", i + 1);
    return i;
}

// Lua errors unwind with longjmp, so the depth is kept by hand: a match that
// raises leaves it behind, and the next match starts from reset().
const char* Matcher::match(const char* s, const char* p)
{
    if (++depth > kMaxMatchDepth)
        luaL_error(L, "pattern too complex");
    const char* end = match_here(s, p);
    --depth;
    return end;
}

// Items with no alternative to return to advance s and p in the loop, so a long literal pattern
// adds no nesting. Captures and repetitions call match() again, because they must undo or retry
// when the rest fails.
const char* Matcher::match_here(const char* s, const char* p)
{
    for (;;) {
        step();
        if (p == pattern_end)
            return s;
        switch (*p) {
        case '(':
            if (p + 1 < pattern_end && p[1] == ')')
                return start_capture(s, p + 2, kPosition);
            return start_capture(s, p + 1, kUnfinished);
        case ')':
            return end_capture(s, p + 1);
        case '$':
            if (p + 1 == pattern_end)
                return s == src_end ? s : nullptr;
            break; // a '$' elsewhere is an ordinary character
        case '%':
            if (p + 1 < pattern_end && p[1] == 'b') {
                s = match_balance(s, p + 2);
                if (s == nullptr)
                    return nullptr;
                p += 4;
                continue;
            }
            if (p + 1 < pattern_end && p[1] == 'f') {
                p += 2;
                if (p >= pattern_end || *p != '[')
                    luaL_error(L, "missing '[' after '%%f' in pattern");
                const char* ep = class_end(p);
                // Both ends of the subject count as a zero byte. For "%f[%w]" on "hi", offset 0
                // passes, as zero is outside the set and 'h' inside; offset 1 fails, as the
                // previous 'h' is inside.
                const int previous = s == src_init ? 0 : static_cast<unsigned char>(s[-1]);
                const int current = s < src_end ? static_cast<unsigned char>(*s) : 0;
                if (set_matches(previous, p, ep - 1) || !set_matches(current, p, ep - 1))
                    return nullptr;
                p = ep;
                continue;
            }
            if (p + 1 < pattern_end && std::isdigit(static_cast<unsigned char>(p[1]))) {
                const int i = check_capture(p[1]);
                // A "()" capture has the negative mark as its length, which becomes a huge size_t,
                // so a back reference to it fails the length test. That test comes first to keep
                // memcmp inside the subject.
                const size_t length = static_cast<size_t>(capture[i].length);
                if (static_cast<size_t>(src_end - s) < length || std::memcmp(capture[i].init, s, length) != 0)
                    return nullptr;
                s += length;
                p += 2;
                continue;
            }
            break;
        default:
            break;
        }

        const char* ep = class_end(p);
        const char next = ep < pattern_end ? *ep : '\0';
        // '+' is missing from the signs below because it needs at least one accepted character.
        if (!single_match(s, p, ep)) {
            if (next == '*' || next == '?' || next == '-') {
                p = ep + 1; // none of the item is accepted
                continue;
            }
            return nullptr;
        }
        switch (next) {
        case '?': {
            // Tries with the character first, and nested, since failure must come back here to try
            // without it: "a?ab" on "ab" succeeds the second way.
            const char* end = match(s + 1, ep + 1);
            if (end != nullptr)
                return end;
            p = ep + 1;
            continue;
        }
        case '+':
            return max_expand(s + 1, p, ep);
        case '*':
            return max_expand(s, p, ep);
        case '-':
            return min_expand(s, p, ep);
        default:
            ++s;
            p = ep;
            continue;
        }
    }
}

// ---- results -------------------------------------------------------------

void push_capture(Matcher& m, int i, const char* s, const char* e)
{
    // When the pattern has no captures, index 0 stands for the whole match. gsub relies on this
    // for %1 and for table lookups.
    if (i >= m.level) {
        if (i != 0)
            luaL_error(m.L, "invalid capture index %%%d", i + 1);
        lua_pushlstring(m.L, s, static_cast<size_t>(e - s)); // the whole match
        return;
    }
    const ptrdiff_t length = m.capture[i].length;
    // Reached by a pattern such as "(a", which can match to its end with the capture still open.
    if (length == kUnfinished)
        luaL_error(m.L, "unfinished capture");
    if (length == kPosition)
        lua_pushinteger(m.L, static_cast<lua_Integer>(m.capture[i].init - m.src_init) + 1);
    else
        lua_pushlstring(m.L, m.capture[i].init, static_cast<size_t>(length));
}

// With s null (string.find) a pattern without captures pushes nothing.
int push_captures(Matcher& m, const char* s, const char* e)
{
    const int count = (m.level == 0 && s != nullptr) ? 1 : m.level;
    // Up to 32 values may be pushed, more than the 20 free slots Lua guarantees a C function.
    luaL_checkstack(m.L, count, "too many captures");
    for (int i = 0; i < count; ++i)
        push_capture(m, i, s, e);
    return count;
}

// A start position as the string functions take it: negative counts from the
// end, 0 and anything before the start mean 1.
size_t start_position(lua_Integer position, size_t length)
{
    if (position > 0)
        return static_cast<size_t>(position);
    if (position == 0)
        return 1;
    if (position < -static_cast<lua_Integer>(length))
        return 1;
    // The negative position wraps as size_t and the sum wraps back: length 5 and position -2 give
    // 4. Results are 1-based and may lie past the end, which callers check.
    return length + static_cast<size_t>(position) + 1;
}

bool has_specials(const char* p, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // strchr also finds the terminating zero of its string, so without the second test a zero
        // byte in the pattern would count as special.
        if (std::strchr("^$*+?.([%-", p[i]) != nullptr && p[i] != '\0')
            return true;
    }
    return false;
}

// Each candidate's comparison is charged too: a long pattern that almost
// matches everywhere costs its length at every position of the subject.
const char* find_plain(lua_State* L, const char* s, size_t ls, const char* p, size_t lp)
{
    if (lp == 0)
        return s;
    if (lp > ls)
        return nullptr;
    const char* last = s + (ls - lp);
    // For a pattern of 640 bytes each candidate costs 11, so the 94th brings work to 1034 and
    // triggers a charge.
    const uint64_t per_candidate = lp / 64 + 1;
    uint64_t work = 0;
    for (const char* at = s; at <= last; ++at) {
        at = static_cast<const char*>(std::memchr(at, *p, static_cast<size_t>(last - at) + 1));
        if (at == nullptr)
            return nullptr;
        work += per_candidate;
        if (work >= kChargeEvery) {
            script_budget_charge(L, work);
            work = 0;
        }
        // memchr has already matched the first byte, so the comparison starts at the second.
        if (std::memcmp(at + 1, p + 1, lp - 1) == 0)
            return at;
    }
    return nullptr;
}

// p must already be past a leading '^' that serves as an anchor, with lp shortened to match, or
// pattern_end would lie beyond the text.
void prepare(Matcher& m, lua_State* L, const char* s, size_t ls, const char* p, size_t lp)
{
    m.L = L;
    m.src_init = s;
    m.src_end = s + ls;
    m.pattern_end = p + lp;
    m.steps = 0;
    m.reset();
}

int find_or_match(lua_State* L, bool find)
{
    size_t ls = 0;
    size_t lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    const size_t init = start_position(luaL_optinteger(L, 3, 1), ls) - 1;
    // init is 0-based here. init equal to ls is allowed, since an empty match can still be found
    // at the very end.
    if (init > ls) {
        luaL_pushfail(L);
        return 1;
    }
    if (find && (lua_toboolean(L, 4) || !has_specials(p, lp))) {
        // Pays for the memchr scan before it runs: 6400 remaining bytes cost 101.
        script_budget_charge(L, (ls - init) / 64 + 1);
        const char* at = find_plain(L, s + init, ls - init, p, lp);
        if (at == nullptr) {
            luaL_pushfail(L);
            return 1;
        }
        lua_pushinteger(L, static_cast<lua_Integer>(at - s) + 1);
        // The end is inclusive, so an empty match ends one before its start: finding "" in "abc"
        // from position 2 gives 2 and 1.
        lua_pushinteger(L, static_cast<lua_Integer>(at - s + lp));
        return 2;
    }
    Matcher m;
    const bool anchor = lp > 0 && *p == '^';
    if (anchor) {
        ++p;
        --lp;
    }
    prepare(m, L, s, ls, p, lp);
    const char* start = s + init;
    // The test after each attempt lets the end of the subject be tried as well: "abc" gets up to
    // four attempts, the last on empty text.
    do {
        m.reset();
        const char* end = m.match(start, p);
        if (end != nullptr) {
            if (!find)
                return push_captures(m, start, end);
            lua_pushinteger(L, static_cast<lua_Integer>(start - s) + 1);
            lua_pushinteger(L, static_cast<lua_Integer>(end - s));
            return push_captures(m, nullptr, nullptr) + 2;
        }
    } while (start++ < m.src_end && !anchor);
    luaL_pushfail(L);
    return 1;
}

int bounded_find(lua_State* L) { return find_or_match(L, true); }
int bounded_match(lua_State* L) { return find_or_match(L, false); }

// gmatch's iterator keeps its state in a userdata: the subject and pattern
// stay referenced as upvalues, so their texts live as long as it does.
struct Iteration {
    const char* src;
    const char* pattern;
    size_t pattern_length;
    const char* last_match;
    Matcher m;
};

int gmatch_step(lua_State* L)
{
    auto* it = static_cast<Iteration*>(lua_touserdata(L, lua_upvalueindex(3)));
    // The iterator may be called from another coroutine than the one that created it, so errors,
    // charges and results must go to the calling state.
    it->m.L = L;
    for (const char* src = it->src; src <= it->m.src_end; ++src) {
        it->m.reset();
        const char* end = it->m.match(src, it->pattern);
        // Refuses an empty match right where the previous one ended. "%a*" on "abc" gives "abc"
        // once; the empty match at the end is then skipped.
        if (end != nullptr && end != it->last_match) {
            it->src = it->last_match = end;
            return push_captures(it->m, src, end);
        }
    }
    return 0;
}

int bounded_gmatch(lua_State* L)
{
    size_t ls = 0;
    size_t lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    size_t init = start_position(luaL_optinteger(L, 3, 1), ls) - 1;
    if (init > ls)
        init = ls + 1; // past the end: nothing matches
    // Leaves exactly subject and pattern below the userdata, so the closure takes them as upvalues
    // 1 and 2 and the state as 3. A number argument has by now been converted to a string in its
    // slot.
    lua_settop(L, 2);
    auto* it = static_cast<Iteration*>(lua_newuserdatauv(L, sizeof(Iteration), 0));
    prepare(it->m, L, s, ls, p, lp);
    it->src = s + init;
    // A leading '^' is kept, unlike in the other functions, and match_here() then treats it as an
    // ordinary character.
    it->pattern = p;
    it->pattern_length = lp;
    it->last_match = nullptr;
    lua_pushcclosure(L, gmatch_step, 3);
    return 1;
}

void add_replacement_string(Matcher& m, luaL_Buffer* b, const char* s, const char* e)
{
    size_t length = 0;
    const char* repl = lua_tolstring(m.L, 3, &length);
    const char* end = repl + length;
    while (repl < end) {
        const char* escape = static_cast<const char*>(std::memchr(repl, '%', static_cast<size_t>(end - repl)));
        if (escape == nullptr) {
            luaL_addlstring(b, repl, static_cast<size_t>(end - repl));
            break;
        }
        luaL_addlstring(b, repl, static_cast<size_t>(escape - repl));
        repl = escape + 1;
        if (repl < end && *repl == '%') {
            luaL_addchar(b, '%');
        } else if (repl < end && std::isdigit(static_cast<unsigned char>(*repl))) {
            if (*repl == '0') {
                luaL_addlstring(b, s, static_cast<size_t>(e - s));
            } else {
                push_capture(m, *repl - '1', s, e);
                // A position capture is an integer, so it is turned into text. The original is
                // then removed from below, as luaL_addvalue takes the single value on top of the
                // stack.
                luaL_tolstring(m.L, -1, nullptr);
                lua_remove(m.L, -2);
                luaL_addvalue(b);
            }
        } else {
            luaL_error(m.L, "invalid use of '%c' in replacement string", '%');
        }
        ++repl;
    }
}

// Adds the replacement of one match; false or nil from a table or function
// keeps the matched text.
void add_replacement(Matcher& m, luaL_Buffer* b, const char* s, const char* e, int type)
{
    lua_State* L = m.L;
    if (type == LUA_TFUNCTION) {
        lua_pushvalue(L, 3);
        const int count = push_captures(m, s, e);
        lua_call(L, count, 1);
    } else if (type == LUA_TTABLE) {
        push_capture(m, 0, s, e);
        lua_gettable(L, 3);
    } else {
        add_replacement_string(m, b, s, e);
        return;
    }
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        luaL_addlstring(b, s, static_cast<size_t>(e - s));
        return;
    }
    // Numbers pass this test too, and luaL_addvalue adds them as text.
    if (!lua_isstring(L, -1))
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    luaL_addvalue(b);
}

int bounded_gsub(lua_State* L)
{
    size_t ls = 0;
    size_t lp = 0;
    const char* src = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    const int type = lua_type(L, 3);
    // The default is enough for one match at each position including the end. A limit of 0 or less
    // skips the loop and returns the subject unchanged.
    const lua_Integer max_replacements = luaL_optinteger(L, 4, static_cast<lua_Integer>(ls) + 1);
    luaL_argexpected(L, type == LUA_TNUMBER || type == LUA_TSTRING || type == LUA_TFUNCTION || type == LUA_TTABLE, 3,
                     "string/function/table");
    const bool anchor = lp > 0 && *p == '^';
    if (anchor) {
        ++p;
        --lp;
    }
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    Matcher m;
    prepare(m, L, src, ls, p, lp);
    const char* last_match = nullptr;
    lua_Integer count = 0;
    while (count < max_replacements) {
        m.reset();
        // Each round replaces a match, copies one character or stops. For "" on "ab" with "-", the
        // empty match at 0 is replaced, then found again and refused, so 'a' is copied; the result
        // is "-a-b-" with count 3.
        const char* end = m.match(src, p);
        if (end != nullptr && end != last_match) {
            ++count;
            add_replacement(m, &b, src, end, type);
            src = last_match = end;
        } else if (src < m.src_end) {
            luaL_addchar(&b, *src++);
        } else {
            break;
        }
        if (anchor)
            break;
    }
    // Adds the part not visited, left over when the limit is reached or an anchored pattern ends
    // the loop after one attempt.
    luaL_addlstring(&b, src, static_cast<size_t>(m.src_end - src));
    luaL_pushresult(&b);
    lua_pushinteger(L, count);
    return 2;
}

} // namespace

void install_bounded_patterns(lua_State* L)
{
    static const luaL_Reg functions[] = {{"find", bounded_find},
                                         {"match", bounded_match},
                                         {"gmatch", bounded_gmatch},
                                         {"gsub", bounded_gsub},
                                         {nullptr, nullptr}};
    // The functions are overwritten inside the existing table. Lua's string metatable normally
    // uses that same table as its index, so calls such as s:find() reach the bounded versions too.
    lua_getglobal(L, "string");
    if (lua_istable(L, -1))
        luaL_setfuncs(L, functions, 0);
    lua_pop(L, 1);
}

} // namespace corvida
