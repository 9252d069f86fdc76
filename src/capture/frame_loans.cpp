// Frames taken out of the frame queue without a copy: the slot's buffer is
// lent to the caller and a spare takes its place in the slot. Spares are
// kept for reuse, so a steady stream of takes and returns allocates nothing.
// The loans record outlives the camera while frames are out, so a frame
// may be returned after Corvida_close.
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "corvida/UsbCameraLib.hpp"
#include "corvida/pixel_layout.h"

namespace {

constexpr uint32_t kMostLent = 16;
constexpr uint32_t kLoanMark = 0x4C4F414E; // tells a lent frame from any other record

} // namespace

// One lent frame: the record the caller sees comes first.
struct CorvidaFrameLoan {
    CorvidaOutData frame;
    uint32_t mark;
    uint32_t size; // bytes of its buffer
    uint8_t* buffer;
    CorvidaFrameLoans* loans;
};

struct CorvidaFrameLoans {
    std::mutex mutex;
    std::vector<CorvidaFrameLoan*> spare; // buffers of buffer_size bytes
    uint32_t buffer_size = 0;
    uint32_t lent = 0;
    bool camera_gone = false;

    // Under mutex.
    void dropSpares()
    {
        for (CorvidaFrameLoan* loan : spare) {
            std::free(loan->buffer);
            delete loan;
        }
        spare.clear();
    }
};

int VxUsbCameraLib::takeFrame(CorvidaOutData** frame)
{
    if (frame == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    *frame = nullptr;
    CorvidaOutData* queued = nullptr;
    if (read(queued) != USB_CAMERA_OK)
        return USB_CAMERA_QUEUE_EMPTY_ERROR;
    if (frame_loans == nullptr) {
        frame_loans = new (std::nothrow) CorvidaFrameLoans();
        if (frame_loans == nullptr)
            return USB_CAMERA_OUT_OF_MEMORY_ERROR;
        frame_loans->buffer_size = buffer_size;
    }
    CorvidaFrameLoan* loan = nullptr;
    {
        std::lock_guard<std::mutex> lock(frame_loans->mutex);
        if (frame_loans->lent >= kMostLent)
            return USB_CAMERA_FRAMES_LENT_ERROR;
        if (!frame_loans->spare.empty()) {
            loan = frame_loans->spare.back();
            frame_loans->spare.pop_back();
        }
        ++frame_loans->lent;
    }
    if (loan == nullptr) {
        loan = new (std::nothrow) CorvidaFrameLoan();
        uint8_t* buffer = static_cast<uint8_t*>(std::malloc(buffer_size));
        if (loan == nullptr || buffer == nullptr) {
            delete loan;
            std::free(buffer);
            std::lock_guard<std::mutex> lock(frame_loans->mutex);
            --frame_loans->lent;
            return USB_CAMERA_OUT_OF_MEMORY_ERROR;
        }
        loan->buffer = buffer;
        loan->size = buffer_size;
        loan->loans = frame_loans;
    }
    // The spare goes into the slot, the slot's buffer to the caller.
    uint8_t* spare = loan->buffer;
    loan->frame = *queued;
    loan->buffer = queued->data;
    loan->size = buffer_size;
    queued->data = spare;
    del();
    loan->mark = kLoanMark;
    *frame = &loan->frame;
    return USB_CAMERA_OK;
}

void VxUsbCameraLib::resizeFrameLoans()
{
    if (frame_loans == nullptr)
        return;
    std::lock_guard<std::mutex> lock(frame_loans->mutex);
    frame_loans->dropSpares();
    frame_loans->buffer_size = buffer_size;
}

void VxUsbCameraLib::releaseFrameLoans()
{
    if (frame_loans == nullptr)
        return;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(frame_loans->mutex);
        frame_loans->dropSpares();
        frame_loans->camera_gone = true;
        last = frame_loans->lent == 0;
    }
    if (last)
        delete frame_loans;
    frame_loans = nullptr;
}

extern "C" {

int Corvida_takeFrame(void* handle, CorvidaOutData** frame)
{
    return handle == nullptr ? USB_CAMERA_USB_ERROR : static_cast<VxUsbCameraLib*>(handle)->takeFrame(frame);
}

void Corvida_returnFrame(CorvidaOutData* frame)
{
    if (frame == nullptr)
        return;
    auto* loan = reinterpret_cast<CorvidaFrameLoan*>(frame);
    if (loan->mark != kLoanMark)
        return; // not a lent frame (a queued slot, or returned twice)
    loan->mark = 0;
    CorvidaFrameLoans* loans = loan->loans;
    bool keep = false, last = false;
    {
        std::lock_guard<std::mutex> lock(loans->mutex);
        --loans->lent;
        keep = !loans->camera_gone && loan->size == loans->buffer_size;
        if (keep)
            loans->spare.push_back(loan);
        last = loans->camera_gone && loans->lent == 0;
    }
    if (!keep) {
        std::free(loan->buffer);
        delete loan;
    }
    if (last)
        delete loans;
}

} // extern "C"
