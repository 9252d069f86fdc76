// Script host with arbitrary Lua chunks: the input's NUL-separated pieces are
// registered as the scripts of three controls (f1, f2, f3, one of them with
// inverted limits), each control is set, and every further piece is
// registered on its own and followed by another round of settings. The
// bindings reach a recording board that answers with varying statuses and
// reply bytes.
//
// A script may fail, never crash the host. The host is the library's own,
// with its standard libraries as control scripts get them and its budget.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <lua.hpp>

#include "corvida/controller.h"

namespace {

[[noreturn]] void fail(const char* what, unsigned long long a = 0)
{
    std::fprintf(stderr, "script host finding: %s (%llu)\n", what, a);
    std::abort();
}

// The recording board behind the camera pointer.
struct Board {
    uint32_t calls = 0;
    uint32_t seed = 0;
    int status() { return (seed >> (calls % 29)) & 1 ? 0 : 0xFF40 + static_cast<int>(calls % 3); }
};

int record_read(uint32_t address, uint32_t* value, void* camera)
{
    auto* board = static_cast<Board*>(camera);
    if (board == nullptr || value == nullptr)
        fail("register read without a board or a value");
    ++board->calls;
    *value = address * 2654435761u ^ board->seed;
    return board->status();
}

int record_write(uint32_t, uint32_t, void* camera)
{
    auto* board = static_cast<Board*>(camera);
    if (board == nullptr)
        fail("register write without a board");
    ++board->calls;
    return board->status();
}

// The data stage is touched over its whole length, so that a buffer shorter
// than the length shows.
int record_vr(bool reply, uint32_t length, uint8_t* data, void* camera)
{
    auto* board = static_cast<Board*>(camera);
    if (board == nullptr)
        fail("vendor request without a board");
    if (length != 0 && data == nullptr)
        fail("vendor request without a buffer", length);
    ++board->calls;
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        sum = static_cast<uint8_t>(sum + data[i]);
        if (reply)
            data[i] = static_cast<uint8_t>(board->seed + i);
    }
    return board->status();
}

int record_vr_read(uint8_t, uint16_t, uint16_t, uint32_t length, uint8_t* data, void* camera)
{
    return record_vr(true, length, data, camera);
}

int record_vr_write(uint8_t, uint16_t, uint16_t, uint32_t length, uint8_t* data, void* camera)
{
    return record_vr(false, length, data, camera);
}

int record_message(const char* text)
{
    if (text == nullptr)
        fail("message without a text");
    (void)std::strlen(text);
    return 0;
}

std::vector<std::string> pieces(const uint8_t* data, size_t size)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            out.emplace_back();
        else
            out.back().push_back(static_cast<char>(data[i]));
    }
    return out;
}

Control control(const char* func_name, const std::string* code, int64_t min_value, int64_t max_value)
{
    Control c{};
    c.min_value = min_value;
    c.max_value = max_value;
    std::snprintf(c.func_name, sizeof c.func_name, "%s", func_name);
    c.code = code != nullptr ? const_cast<char*>(code->c_str()) : nullptr;
    return c;
}

void check_result(int result, int lowest)
{
    if (result > 0 || result < lowest)
        fail("result out of range", static_cast<unsigned long long>(-result));
}

void set_all(Controller* controller, Board& board, int64_t value)
{
    static const char* const names[] = {"f1", "f2", "f3", "ctrl_state", "SendVR", "missing"};
    for (const char* name : names) {
        check_result(set_ctrl(controller, name, value, &board), -1);
        value = static_cast<int64_t>(static_cast<uint64_t>(value) * 31 - 7);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> code = pieces(data, size);
    Board board;
    for (size_t i = 0; i < size && i < 8; ++i)
        board.seed = board.seed * 131 + data[i];

    Controller* controller = nullptr;
    if (init_controller(&controller, record_read, record_write, record_vr_read, record_vr_write, record_message) != 0 ||
        controller == nullptr)
        fail("no controller");
    // The shipped script host, with a smaller instruction budget so that
    // endless loops cost the fuzzer little.
    static const CorvidaScriptLimits limits = {0, 2000, 200000, 32u << 20};
    if (set_script_limits(controller, &limits) != 0)
        fail("the script limits were refused");

    // The controller borrows the array: it lives until the controller goes.
    std::vector<Control> controls = {
        control("f1", &code[0], -100, 100),
        control("f2", code.size() > 1 ? &code[1] : nullptr, 0, 255),
        control("f3", code.size() > 2 ? &code[2] : nullptr, 10, 5),
    };
    check_result(register_ctrls(controller, controls.data(), static_cast<uint32_t>(controls.size())), -3);
    set_all(controller, board, static_cast<int64_t>(board.seed) - 0x7FFFFFFF);

    std::vector<Control> later;
    later.reserve(code.size());
    for (size_t i = 3; i < code.size() && i < 16; ++i) {
        later.push_back(control("f1", &code[i], INT64_MIN, INT64_MAX));
        check_result(register_ctrls(controller, &later.back(), 1), -1);
        set_all(controller, board, static_cast<int64_t>(i) << 40);
    }
    deinit_controller(controller);
    return 0;
}
