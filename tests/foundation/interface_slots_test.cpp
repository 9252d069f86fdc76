// The slot order of the UsbCameraLib interface is part of the binary
// interface that C++ callers compile against; check it from the pointers to
// its virtual members (Itanium C++ ABI, as used on x86-64 and ARM).
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>

#include "corvida/UsbCameraLib.hpp"

namespace {

template <typename Member> long slotOf(Member member)
{
    static_assert(sizeof(Member) == 2 * sizeof(std::ptrdiff_t), "unexpected member pointer size");
    std::ptrdiff_t words[2];
    std::memcpy(words, &member, sizeof words);
#if defined(__arm__) || defined(__aarch64__)
    // ARM keeps the virtual flag in the adjustment word; ptr is the offset.
    EXPECT_EQ(1, words[1] & 1);
    return static_cast<long>(words[0] / static_cast<std::ptrdiff_t>(sizeof(void*)));
#else
    EXPECT_EQ(1, words[0] & 1);
    return static_cast<long>((words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
#endif
}

using L = UsbCameraLib;

} // namespace

TEST(InterfaceSlots, OperationsKeepTheirSlots)
{
    EXPECT_EQ(0, slotOf(static_cast<int (L::*)(CorvidaCfg*)>(&L::open)));
    EXPECT_EQ(1, slotOf(&L::close));
    EXPECT_EQ(2, slotOf(&L::capture));
    EXPECT_EQ(3, slotOf(&L::read));
    EXPECT_EQ(6, slotOf(&L::available));
    EXPECT_EQ(9, slotOf(&L::getSensorCfg));
    EXPECT_EQ(10, slotOf(static_cast<int (L::*)(uint32_t*, uint16_t)>(&L::scan)));
    EXPECT_EQ(11, slotOf(static_cast<int (L::*)(CorvidaIndexinfo*)>(&L::scan)));
    EXPECT_EQ(12, slotOf(static_cast<int (L::*)(CorvidaCfg*, uint32_t)>(&L::open)));
    EXPECT_EQ(15, slotOf(&L::shot));
    EXPECT_EQ(16, slotOf(&L::writeReg_8_8));
    EXPECT_EQ(25, slotOf(&L::readReg_16_32));
    EXPECT_EQ(26, slotOf(&L::SendVRCommand));
    EXPECT_EQ(29, slotOf(&L::readUserData));
    EXPECT_EQ(33, slotOf(&L::getSingleFrame));
    EXPECT_EQ(35, slotOf(&L::getUsbType));
    EXPECT_EQ(36, slotOf(&L::registerCtrls));
    EXPECT_EQ(38, slotOf(&L::setCamCfg));
}
