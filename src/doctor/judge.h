// The host check's judgement: facts about boards, configurations and the
// kernel in, findings with verdicts out. Pure, so that every verdict can be
// tried without a bus; doctor.cpp gathers the facts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvida/boards.h"
#include "corvida/corvida.h"
#include "corvida/doctor.h"

namespace corvida::doctor {

struct BoardFacts {
    CorvidaBoardIdentity identity{};
    // The host controller the board's bus belongs to ("0000:00:14.0"), ""
    // when sysfs does not say.
    std::string controller;

    // The configuration it streams: where it came from and what it holds.
    std::string config_path;    // "" when none was found or given
    std::string config_how;     // "given", "by serial", "by product"
    std::string config_error;   // why it could not be used; "" when it could
    bool config_failed = false; // config_error is a failure (a file that does not read), not a missing file
    bool configured = false;    // cfg below is valid
    CorvidaCfg cfg{};
    bool jpeg = false;
    double frame_rate = 0;    // frames per second; 0 unknown (no FRAME_RATE)
    uint64_t frame_bytes = 0; // bytes of one frame (JPEG: its buffer, an upper bound)
    uint64_t ring_bytes = 0;  // transfer ring the stream pins

    uint64_t bytesPerSecond() const { return frame_rate > 0 ? uint64_t(double(frame_bytes) * frame_rate) : 0; }
};

struct HostFacts {
    std::string version;     // the SDK's
    std::string search_path; // folders of the configuration search, ':'-joined
    // The kernel's usbfs memory limit in MiB; 0 unlimited; negative when
    // the attribute cannot be read (no usbfs limit to judge).
    long usbfs_memory_mb = -1;

    // The recording folder, when one is to be checked.
    std::string record_dir;
    bool record_exists = false;
    bool record_is_dir = false;
    bool record_writable = false;
    uint64_t record_free_bytes = 0;
};

// A bus of a controller with what its boards ask of it.
struct BusLoad {
    std::string controller;
    unsigned bus = 0;
    int speed = 0;                 // the fastest link on it (libusb speed code)
    uint64_t bytes_per_second = 0; // sum of the boards with a known rate
    uint64_t budget = 0;           // practical bulk budget of that link
    unsigned boards = 0;
    unsigned unknown_rate = 0; // boards whose rate is not known
    int verdict = CORVIDA_DOCTOR_OK;
};

struct Judgement {
    std::vector<CorvidaDoctorFinding> findings;
    std::vector<BusLoad> buses;
    uint64_t ring_bytes = 0; // every configured camera's ring, summed
    int verdict = CORVIDA_DOCTOR_OK;
};

// Practical bulk bytes per second of a link (libusb speed code): what
// image streams reach on it in practice, well below the signalling rate.
uint64_t linkBudget(int speed);
// "USB 2 high speed" and the like.
const char* linkName(int speed);

// "board 0 (1-2.4, VB00000000000001)".
std::string boardSubject(const CorvidaBoardIdentity& board);

Judgement judge(const std::vector<BoardFacts>& boards, const HostFacts& host);

// The report forms of Corvida_doctorFormat.
std::string formatText(const Judgement& judgement);
std::string formatJson(const Judgement& judgement, const std::vector<BoardFacts>& boards, const HostFacts& host);

} // namespace corvida::doctor
