/* Camera boards on the bus: who they are, whether they are free, and
 * events when they arrive and leave (libCorvidaLib).
 *
 *   static void on_board(int event, const CorvidaBoardIdentity* board, void* user)
 *   {
 *       printf("%s %s at %s\n", event == CORVIDA_BOARD_ARRIVED ? "arrived" : "left",
 *              board->serial, board->port_path);
 *   }
 *   ...
 *   int id = 0;
 *   Corvida_registerHotplug(CORVIDA_HOTPLUG_ENUMERATE, on_board, NULL, &id);
 *   ... the application runs; callbacks come on the library's watcher thread ...
 *   Corvida_deregisterHotplug(id);
 *
 * Threads: the callbacks run on one watcher thread that the library starts
 * with the first registration and ends when the last one is withdrawn (the
 * only thread the library creates). Callbacks run one at a time, in the
 * order the events happened. A callback may call every entry of the
 * library, including Corvida_open and Corvida_deregisterHotplug (of itself
 * or another registration), but it delays the events that follow it, so
 * long work (a bring-up, a capture) belongs on a thread of the application.
 * The watcher uses a USB context of its own: it never handles the events of
 * open cameras and no camera transfer completes on it. */
#ifndef CORVIDA_BOARDS_H
#define CORVIDA_BOARDS_H

#include <stddef.h>
#include <stdint.h>

#include "corvida/corvida.h"
#include "corvida/export.h"
#include "corvida/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of boards that come and go, beside the USB_CAMERA_* codes. */
enum {
    /* Another handle or program holds the board (its USB interface is
     * claimed). Opens report it; close the other handle or program. */
    CORVIDA_BOARD_BUSY = 0xFFC1,
    /* No configuration file on the search path fits the board
     * (Corvida_findConfigFile). */
    CORVIDA_CONFIG_NOT_FOUND = 0xFFC2,
    /* The stream could not start: the kernel refused the transfer ring's
     * buffers (ENOMEM) because all USB programs together would pin more
     * than its usbfs memory limit allows (usbfs_memory_mb). Raise the limit
     * or lower TRANS_LVL; Corvida_transferRingBytes gives a camera's share. */
    CORVIDA_USBFS_MEMORY_LIMIT = 0xFFC3
};

/* CorvidaBoardIdentity.state. */
#define CORVIDA_BOARD_STATE_FREE 0       /* it opened and answered; nobody else holds it (as far as probed) */
#define CORVIDA_BOARD_STATE_BUSY 1       /* another handle or program holds it */
#define CORVIDA_BOARD_STATE_NO_ACCESS 2  /* this user may not open it (see the udev rule) */
#define CORVIDA_BOARD_STATE_UNREADABLE 3 /* it could not be opened or asked for its serial number */
#define CORVIDA_BOARD_STATE_GONE 4       /* it has left the bus (removal events) */

/* Longest port path: "BUS-P.P.P.P.P.P.P" with 3-digit numbers. */
#define CORVIDA_PORT_PATH_SIZE 32
/* Text form of a serial number: 32 hex digits and the terminator at most. */
#define CORVIDA_SERIAL_TEXT_SIZE (2 * CORVIDA_SERIAL_NUMBER_SIZE + 1)

/* Who a board is and where it sits on the bus. */
typedef struct CorvidaBoardIdentity {
    uint16_t vendor_id;  /* idVendor */
    uint16_t product_id; /* idProduct */
    uint16_t release;    /* bcdDevice */
    uint8_t bus;         /* USB bus number */
    uint8_t address;     /* device address on the bus; a new one at every plug-in */
    uint8_t port_count;  /* used entries of ports, 0 when unknown */
    uint8_t ports[7];    /* port numbers from the root hub down to the board */
    /* "BUS-PORT[.PORT...]" as the kernel names the device ("1-2.4"); stays
     * the same when a board is plugged back into the same socket. "" when
     * unknown. */
    char port_path[CORVIDA_PORT_PATH_SIZE];
    /* Link speed as libusb reports it: 1 low, 2 full, 3 high (USB 2),
     * 4 SuperSpeed, 5 SuperSpeed+; 0 unknown. */
    int32_t speed;
    /* The serial number kept at user data 0x3F0, raw. Zero when it could
     * not be read. */
    uint8_t serial_number[CORVIDA_SERIAL_NUMBER_SIZE];
    /* The serial number as text: its bytes without the trailing zero bytes
     * when they are printable ASCII, else its 32 lower-case hex digits; ""
     * when it could not be read. The form Corvida_openConfigFileBySerial
     * takes. */
    char serial[CORVIDA_SERIAL_TEXT_SIZE];
    int32_t state;     /* CORVIDA_BOARD_STATE_* */
    int32_t usb_error; /* the libusb error behind the state (negative), 0 = none */
    uint32_t index;    /* place among the boards, as Corvida_open counts them, when listed */
    /* The serial number as 32 lower-case hex digits, whatever it holds; ""
     * when it could not be read. */
    char serial_hex[CORVIDA_SERIAL_TEXT_SIZE];
    uint8_t generation;  /* board generation 1..3 (as Corvida_getUsbType), by the product id */
    uint8_t device_type; /* device type 1..4 an open would give it (as CorvidaCfg.usb_type) */
    uint8_t link;        /* 3 for a USB 3 link, 2 otherwise (as Corvida_getUsbType) */
} CorvidaBoardIdentity;

/* The text form of a serial number (serial_number, CORVIDA_SERIAL_NUMBER_SIZE
 * bytes) into text (CORVIDA_SERIAL_TEXT_SIZE bytes): its bytes without the
 * trailing zero bytes when they are printable ASCII, else its 32
 * lower-case hex digits. The rule of CorvidaBoardIdentity.serial and of
 * Corvida_openConfigFileBySerial. */
CORVIDA_API void Corvida_serialText(const uint8_t* serial_number, char* text);

/* What an open board says about itself, asked anew at each call. Set size
 * to sizeof(CorvidaBoardInfo) before the call; new fields are only ever
 * appended, and the library fills as much as the caller's size holds (any
 * size from CORVIDA_BOARD_INFO_V1_SIZE up) and stores the size it filled. */
typedef struct CorvidaBoardInfo {
    uint32_t size;             /* in: bytes of the caller's record; out: bytes filled */
    uint16_t vendor_id;        /* idVendor */
    uint16_t product_id;       /* idProduct */
    uint8_t generation;        /* board generation 1..3 */
    uint8_t device_type;       /* device type 1..4 (CorvidaCfg.usb_type) */
    uint8_t link;              /* 3 for a USB 3 link, else 2 */
    uint8_t has_cpld;          /* 1 when the board logic (CPLD) answered the presence test */
    uint32_t firmware_version; /* major << 8 | minor; 0 when unknown */
    uint32_t cpld_version;     /* board logic register 0; 0 without board logic */
    uint16_t cpld_year;        /* build date of the board logic (2000 + register 5), 0 when it has none */
    uint8_t cpld_month;        /* register 6 */
    uint8_t cpld_day;          /* register 7 */
    uint8_t serial_number[CORVIDA_SERIAL_NUMBER_SIZE]; /* user data 0x3F0, raw; zero when unreadable */
    char serial[CORVIDA_SERIAL_TEXT_SIZE];             /* Corvida_serialText of it; "" when unreadable */
    char serial_hex[CORVIDA_SERIAL_TEXT_SIZE];         /* its 32 hex digits; "" when unreadable */
    char firmware[8];                                  /* "3.20"; "" when unknown */
    char cpld_date[16];                                /* "2022-01-01"; "" when the board logic has none */
} CorvidaBoardInfo;

/* Bytes of the first published CorvidaBoardInfo. */
#define CORVIDA_BOARD_INFO_V1_SIZE 132
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaBoardInfo, cpld_date) + 16 <= CORVIDA_BOARD_INFO_V1_SIZE, board_info_v1_size);

/* Fills *info about the open board of handle: it identifies the board again
 * (the board logic is found by writing its scratch register, which is put
 * back, so not while the stream runs) and reads the serial number. Fields
 * that cannot be read are left 0 or "". Result: 0; USB_CAMERA_USB_ERROR for
 * a null handle or a camera that is not open; USB_CAMERA_CONFIG_INVALID_ERROR
 * for a null info or a size below CORVIDA_BOARD_INFO_V1_SIZE. */
CORVIDA_API int Corvida_getBoardInfo(void* handle, CorvidaBoardInfo* info);

/* Lists the camera boards (both default vendor ids) in the order and with
 * the indexes of Corvida_scan and Corvida_open, writing at most capacity
 * records (list may be null to count). Each board is opened to read its
 * serial number and its interface is claimed for a moment to learn whether
 * another handle or program holds it (state CORVIDA_BOARD_STATE_BUSY). A
 * board that cannot be opened is listed with the reason in state and
 * usb_error. Result: the number of boards (which may exceed capacity), or
 * USB_CAMERA_NO_DEVICE_LIST_ERROR. */
CORVIDA_API int Corvida_listBoards(CorvidaBoardIdentity* list, uint32_t capacity);

/* The boards as Corvida_listBoards lists them, in an array the library
 * allocates, with room for boards plugged in while listing: *list gets it
 * (NULL when there are none or on failure); release it with
 * Corvida_freeBoards. The one way for clients to list the whole bus.
 * Result: the number of boards in *list, USB_CAMERA_NO_DEVICE_LIST_ERROR,
 * USB_CAMERA_OUT_OF_MEMORY_ERROR, or USB_CAMERA_CONFIG_INVALID_ERROR for a
 * null list. */
CORVIDA_API int Corvida_listAllBoards(CorvidaBoardIdentity** list);
/* Releases a list of Corvida_listAllBoards (NULL is fine). */
CORVIDA_API void Corvida_freeBoards(CorvidaBoardIdentity* list);

/* Hotplug events. */
#define CORVIDA_BOARD_ARRIVED 1 /* a camera board came onto the bus */
#define CORVIDA_BOARD_LEFT 2    /* a camera board left the bus */

/* Flags of Corvida_registerHotplug. */
/* Report the boards attached at registration as arrivals first. */
#define CORVIDA_HOTPLUG_ENUMERATE 0x1u
/* Also list the bus every 500 ms, where libusb reports hotplug events
 * itself too (from then on, for every registration). Without libusb hotplug
 * support the watcher always scans. */
#define CORVIDA_HOTPLUG_SCAN 0x2u

/* Called once per arrival and once per removal of each board. board is
 * valid during the call only. An arrival's identity is read after the
 * board has settled (serial number, state); a removal carries the identity
 * the arrival reported, with state CORVIDA_BOARD_STATE_GONE. Boards that leave
 * before their arrival was reported are not reported at all. */
typedef void (*CorvidaHotplugCallback)(int event, const CorvidaBoardIdentity* board, void* user);

/* Registers callback (with user) for arrivals and removals of camera
 * boards and stores a registration id (above 0) in *id, before the first
 * callback can run (callbacks may come before this returns). Arrivals are not
 * probed for another holder (their state is CORVIDA_BOARD_STATE_FREE once
 * the serial number was read), so that watching never gets in the way of a
 * program opening the board that just arrived. The first registration
 * returns once the watcher knows the boards attached now (it opens each to
 * read its serial number). Result: 0, USB_CAMERA_CONFIG_INVALID_ERROR for
 * a null callback or id, USB_CAMERA_NO_DEVICE_LIST_ERROR when USB cannot be
 * used, USB_CAMERA_OUT_OF_MEMORY_ERROR. */
CORVIDA_API int Corvida_registerHotplug(uint32_t flags, CorvidaHotplugCallback callback, void* user, int* id);

/* Withdraws a registration. When it returns the callback is not running
 * and never runs again, except when it is called from that callback
 * itself: then the current call finishes and no later one starts. Result:
 * 0, or USB_CAMERA_CONFIG_INVALID_ERROR for an id that is not registered. */
CORVIDA_API int Corvida_deregisterHotplug(int id);

#ifdef __cplusplus
}
#endif

#endif /* CORVIDA_BOARDS_H */
