// init_controller when memory runs out at any of its allocations: it stores
// null, returns -1 and leaves nothing allocated. When memory lasts, the
// controller it returns works.
//
// The C library's calloc, realloc and free are replaced for this program (the
// controller allocates with calloc, Lua with realloc and free); they forward to
// glibc, count blocks in and out, and refuse every allocation from a chosen
// one on (Lua retries a refused allocation once after a collection, so a
// single refusal would not reach the failure paths).
#include <cstddef>

#include <gtest/gtest.h>

#include "corvida/controller.h"

extern "C" {
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {

bool counting = false; // blocks are counted in and out
bool failing = false;  // allocations are numbered, and fail from fail_at on
long allocations = 0;  // allocations numbered so far
long fail_at = -1;     // first allocation that fails; -1: none
long live = 0;         // blocks allocated while counting and not yet freed

bool fails()
{
    if (!failing)
        return false;
    return allocations++ >= fail_at && fail_at >= 0;
}

} // namespace

extern "C" void* calloc(size_t count, size_t size)
{
    if (fails())
        return nullptr;
    void* block = __libc_calloc(count, size);
    if (counting && block != nullptr)
        ++live;
    return block;
}

extern "C" void* realloc(void* block, size_t size)
{
    if (fails())
        return nullptr;
    void* moved = __libc_realloc(block, size);
    if (counting && block == nullptr && moved != nullptr)
        ++live;
    return moved;
}

extern "C" void free(void* block)
{
    if (counting && block != nullptr)
        --live;
    __libc_free(block);
}

namespace {

int no_message(const char*) { return 0; }

long message_count = 0;
int count_message(const char* text)
{
    EXPECT_NE(nullptr, text);
    ++message_count;
    return 0;
}

// Makes and destroys one controller with memory running out at allocation
// `index` of init_controller (-1: never); returns the result of init_controller.
int make_and_destroy(long index, bool& got_controller)
{
    Controller* controller = reinterpret_cast<Controller*>(1);
    allocations = 0;
    fail_at = index;
    live = 0;
    counting = true;
    failing = true;
    int result = init_controller(&controller, nullptr, nullptr, nullptr, nullptr, no_message);
    failing = false;
    got_controller = controller != nullptr;
    if (controller != nullptr) {
        // A controller that came back works.
        Control control{};
        std::snprintf(control.func_name, sizeof control.func_name, "f");
        control.code = const_cast<char*>("function f(v) x = v end");
        if (register_ctrls(controller, &control, 1) != 0 || set_ctrl(controller, "f", 1, nullptr) != 0)
            result = 99;
    }
    deinit_controller(controller);
    counting = false;
    return result;
}

} // namespace

TEST(ControllerAllocation, FailureAnywhereLeavesNoHalfBuiltController)
{
    bool got = false;
    ASSERT_EQ(0, make_and_destroy(-1, got));
    ASSERT_TRUE(got);
    ASSERT_EQ(0, live);
    const long total = allocations;
    ASSERT_GT(total, 10);

    for (long index = 0; index < total; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(-1, make_and_destroy(index, got));
        EXPECT_FALSE(got);
        EXPECT_EQ(0, live);
    }
}

TEST(ControllerAllocation, RegisteringAndSettingReportMemoryFailures)
{
    // Runs the scripts with memory running out at allocation `index` (-1:
    // never); the results must be plain failures, never an abort.
    auto run = [](long index, int& registered, int& set) {
        Controller* controller = nullptr;
        ASSERT_EQ(0, init_controller(&controller, nullptr, nullptr, nullptr, nullptr, count_message));
        Control controls[2] = {};
        std::snprintf(controls[0].func_name, sizeof controls[0].func_name, "f");
        controls[0].code = const_cast<char*>("local t = {} for i = 1, 100 do t[i] = tostring(i) end "
                                             "function f(v) g = string.rep('x', 100) .. v end");
        std::snprintf(controls[1].func_name, sizeof controls[1].func_name, "h");
        controls[1].code = const_cast<char*>("function h(v) error({}) end");
        message_count = 0;
        allocations = 0;
        fail_at = index;
        failing = true;
        registered = register_ctrls(controller, controls, 2);
        set = set_ctrl(controller, "f", 5, nullptr) + set_ctrl(controller, "h", 5, nullptr);
        failing = false;
        deinit_controller(controller);
    };
    int registered = 0, set = 0;
    run(-1, registered, set);
    ASSERT_EQ(0, registered);
    ASSERT_EQ(-1, set); // h always raises
    ASSERT_EQ(1, message_count);
    const long total = allocations;

    for (long index = 0; index < total; ++index) {
        SCOPED_TRACE(index);
        run(index, registered, set);
        EXPECT_LE(-2, registered);
        EXPECT_GE(0, registered);
        EXPECT_LE(-2, set);
        EXPECT_GE(-1, set);
        EXPECT_EQ(-registered - set, message_count); // one text per failure
    }
}
