// A controller whose callbacks record what the scripts ask of the camera. The
// camera pointer handed to set_ctrl is a Board, which answers the calls.
#ifndef CORVIDA_TESTS_CONTROL_RECORDING_H
#define CORVIDA_TESTS_CONTROL_RECORDING_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "corvida/controller.h"

struct Call {
    char kind; // 'r' read register, 'w' write register, 'G' device-to-host request, 'S' host-to-device
    uint32_t address = 0;
    uint32_t value = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data; // the data stage as the callback saw it
};

struct Board {
    std::vector<Call> calls;
    int status = 0;
    uint32_t read_value = 0;
    std::vector<uint8_t> reply; // copied into the buffer of a device-to-host request
};

inline std::vector<std::string>& messages()
{
    static std::vector<std::string> recorded;
    return recorded;
}

inline int record_message(const char* text)
{
    messages().emplace_back(text);
    return 0;
}

inline int record_read(uint32_t address, uint32_t* value, void* camera)
{
    auto* board = static_cast<Board*>(camera);
    board->calls.push_back({'r', address, 0, 0, {}});
    *value = board->read_value;
    return board->status;
}

inline int record_write(uint32_t address, uint32_t value, void* camera)
{
    auto* board = static_cast<Board*>(camera);
    board->calls.push_back({'w', address, value, 0, {}});
    return board->status;
}

// The request code goes to address and value/index are packed into value, so
// one record holds the whole request.
inline int record_vr(char kind, uint8_t request, uint16_t value, uint16_t index, uint32_t length, uint8_t* data,
                     void* camera)
{
    auto* board = static_cast<Board*>(camera);
    board->calls.push_back({kind, request, uint32_t(value) << 16 | index, length, {data, data + length}});
    if (kind == 'G')
        for (size_t i = 0; i < board->reply.size() && i < length; ++i)
            data[i] = board->reply[i];
    return board->status;
}

inline int record_vr_read(uint8_t r, uint16_t v, uint16_t i, uint32_t l, uint8_t* d, void* c)
{
    return record_vr('G', r, v, i, l, d, c);
}

inline int record_vr_write(uint8_t r, uint16_t v, uint16_t i, uint32_t l, uint8_t* d, void* c)
{
    return record_vr('S', r, v, i, l, d, c);
}

inline Control make_control(const char* func_name, const char* code, int64_t min_value = INT64_MIN,
                            int64_t max_value = INT64_MAX)
{
    Control control{};
    control.min_value = min_value;
    control.max_value = max_value;
    std::snprintf(control.func_name, sizeof control.func_name, "%s", func_name);
    control.code = const_cast<char*>(code); // never written by the controller
    return control;
}

class RecordingController : public ::testing::Test {
  protected:
    void SetUp() override
    {
        messages().clear();
        ASSERT_EQ(0, init_controller(&controller, record_read, record_write, record_vr_read, record_vr_write,
                                     record_message));
        ASSERT_NE(nullptr, controller);
    }
    void TearDown() override { deinit_controller(controller); }

    // Registers these controls (kept alive by the fixture, as the controller
    // only borrows them).
    int register_all(std::vector<Control> list)
    {
        registered.push_back(std::move(list));
        return register_ctrls(controller, registered.back().data(), uint32_t(registered.back().size()));
    }
    int register_code(const std::string& code)
    {
        codes.push_back(code);
        return register_all({make_control("", codes.back().c_str())});
    }
    int set(const char* name, int64_t value) { return set_ctrl(controller, name, value, &board); }

    // Defines t() with this body and runs it through set_ctrl.
    int run(const std::string& body)
    {
        EXPECT_EQ(0, register_code("function t() " + body + " end"));
        return set("t", 0);
    }

    lua_State* lua() { return controller->lua; }
    double number(const char* global)
    {
        lua_getglobal(lua(), global);
        double value = lua_tonumber(lua(), -1);
        lua_pop(lua(), 1);
        return value;
    }
    std::vector<double> numbers(std::initializer_list<const char*> globals)
    {
        std::vector<double> values;
        for (const char* global : globals)
            values.push_back(number(global));
        return values;
    }
    std::string text(const char* global)
    {
        lua_getglobal(lua(), global);
        const char* value = lua_tostring(lua(), -1);
        std::string copy = value != nullptr ? value : "<none>";
        lua_pop(lua(), 1);
        return copy;
    }

    Controller* controller = nullptr;
    Board board;
    std::deque<std::vector<Control>> registered;
    std::deque<std::string> codes;
};

#endif // CORVIDA_TESTS_CONTROL_RECORDING_H
