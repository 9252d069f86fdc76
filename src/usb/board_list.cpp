// The whole bus's boards in one allocated list: counted first (without
// opening them), then listed with room to spare, and again with more room
// when more boards arrived in between.
#include <cstdlib>

#include "corvida/boards.h"
#include "corvida/corvida.h"

extern "C" int Corvida_listAllBoards(CorvidaBoardIdentity** list)
{
    if (list == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    *list = nullptr;
    constexpr int kAttempts = 4;
    int count = Corvida_listBoards(nullptr, 0);
    for (int attempt = 1;; ++attempt) {
        if (CORVIDA_IS_STATUS(count) || count == 0)
            return count;
        const uint32_t room = uint32_t(count) + 16;
        auto* boards = static_cast<CorvidaBoardIdentity*>(std::calloc(room, sizeof(CorvidaBoardIdentity)));
        if (boards == nullptr)
            return USB_CAMERA_OUT_OF_MEMORY_ERROR;
        const int listed = Corvida_listBoards(boards, room);
        // Boards arriving faster than they are listed: after the last
        // attempt, those that fit.
        if (CORVIDA_IS_STATUS(listed) || listed == 0 || (uint32_t(listed) > room && attempt < kAttempts)) {
            std::free(boards);
            count = listed;
            continue;
        }
        *list = boards;
        return uint32_t(listed) <= room ? listed : int(room);
    }
}

extern "C" void Corvida_freeBoards(CorvidaBoardIdentity* list) { std::free(list); }
