/* Every status code of the SDK in one table: code, name and a sentence for
 * users. Header only, so that a program using only libcorvida_image or
 * libcorvida_config_parser gets the names and texts without the camera
 * library; Corvida_statusName and Corvida_statusText of libCorvidaLib, and
 * the Python module's exceptions, are made from the same table.
 *
 * CORVIDA_STATUS_TABLE(X) expands X(NAME, CODE, TEXT) once per status, in
 * code order: USB_CAMERA_* (camera access), CORVIDA_BRINGUP_* (bring-up
 * from a configuration file), CORVIDA_IMAGE_* (image files), the USB_CAMERA_*
 * causes of Corvida_waitFrame, CORVIDA_BOARD_BUSY and CORVIDA_CONFIG_NOT_FOUND
 * (boards.h), CORVIDA_GROUP_* (camera groups) and CORVIDA_RECORD_*
 * (recordings). The
 * constants themselves are declared by the headers of their libraries
 * (corvida.h, bringup.h, image_file.h, group.h, record.h, exposure.h); the camera library checks at build
 * time that each agrees with its row. New codes get a row here. */
#ifndef CORVIDA_STATUS_H
#define CORVIDA_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The table of status codes: X(NAME, CODE, TEXT) for each. */
#define CORVIDA_STATUS_TABLE(X)                                                                                        \
    X(USB_CAMERA_OK, 0x0000, "success")                                                                                \
    X(USB_CAMERA_USB_ERROR, 0xFF01,                                                                                    \
      "the camera board could not be reached over USB (not found, not open, or refused by the USB system)")            \
    X(USB_CAMERA_CONTROL_TRANSFER_ERROR, 0xFF03,                                                                       \
      "the board did not accept a control request (it refused it, did not answer in time, or is gone)")                \
    X(USB_CAMERA_OUT_OF_MEMORY_ERROR, 0xFF05, "out of memory")                                                         \
    X(USB_CAMERA_NO_DEVICE_LIST_ERROR, 0xFF06, "the list of USB devices could not be read")                            \
    X(USB_CAMERA_I2C_STATUS_6_ERROR, 0xFF0B, "the board reported I2C error status 6 for a register access")            \
    X(USB_CAMERA_I2C_STATUS_7_ERROR, 0xFF0C, "the board reported I2C error status 7 for a register access")            \
    X(USB_CAMERA_I2C_STATUS_10_ERROR, 0xFF0D,                                                                          \
      "the board reported I2C error status 10 for a register access (no device answered)")                             \
    X(USB_CAMERA_STREAM_STATE_ERROR, 0xFF20,                                                                           \
      "the image stream is not running (not started, stopped, or ended by a USB error)")                               \
    X(USB_CAMERA_JPEG_MARKER_ERROR, 0xFF22, "a JPEG frame did not begin with a JPEG start marker")                     \
    X(USB_CAMERA_DATA_LEN_ERROR, 0xFF24, "a frame arrived with another length than the camera parameters give")        \
    X(USB_CAMERA_FRAME_SEQUENCE_ERROR, 0xFF25, "frames were lost between two frames (the frame counter skipped)")      \
    X(USB_CAMERA_TRANSFER_FAILED_ERROR, 0xFF26, "no image data arrived in time (a bulk transfer timed out)")           \
    X(USB_CAMERA_QUEUE_EMPTY_ERROR, 0xFF30, "no frame is ready")                                                       \
    X(USB_CAMERA_QUEUE_EMPTY_ON_DELETE_ERROR, 0xFF31, "there is no frame to release")                                  \
    X(USB_CAMERA_CONFIG_INVALID_ERROR, 0xFF51,                                                                         \
      "the camera parameters are out of range (width and height 1..65535, 1 or 2 bytes per pixel,  transfer level "    \
      "0..128)")                                                                                                       \
    X(USB_CAMERA_USERDATA_RANGE_ERROR, 0xFF61, "the user-data range lies outside the board's 1024 bytes")              \
    X(USB_CAMERA_USERDATA_SIZE_ERROR, 0xFF62, "more than 32 bytes of user data in one request")                        \
    X(USB_CAMERA_REGISTER_RANGE_ERROR, 0xFF63,                                                                         \
      "the register address, the value or the I2C device address does not fit the I2C mode's widths, or the mode "     \
      "is not one of 0 to 4")                                                                                          \
    X(USB_CAMERA_UNSUPPORTED_ERROR, 0xFF71, "the board's firmware does not support this operation")                    \
    X(CORVIDA_BRINGUP_FILE_ERROR, 0xFF81, "the configuration file is missing or cannot be read")                       \
    X(CORVIDA_BRINGUP_SYNTAX_ERROR, 0xFF82, "a line of the configuration file could not be read")                      \
    X(CORVIDA_BRINGUP_ITEM_ERROR, 0xFF83, "an item of the configuration file has malformed or out-of-range values")    \
    X(CORVIDA_BRINGUP_NO_BOARD, 0xFF84, "no camera board with that index or serial number")                            \
    X(CORVIDA_BRINGUP_NO_CONTROL, 0xFF85, "the camera has no control of that name")                                    \
    X(CORVIDA_BRINGUP_GEOMETRY_ERROR, 0xFF86,                                                                          \
      "the configuration gives no valid camera geometry (SIZE = width, height, each 1..65535)")                        \
    X(CORVIDA_BRINGUP_SCRIPT_ERROR, 0xFF87, "the control's script failed")                                             \
    X(CORVIDA_BRINGUP_INTERRUPTED, 0xFF88, "the bring-up was interrupted")                                             \
    X(CORVIDA_IMAGE_WRITE_ERROR, 0xFF91, "the image file could not be written")                                        \
    X(CORVIDA_IMAGE_EMPTY_FRAME, 0xFF92, "the frame holds no image bytes")                                             \
    X(CORVIDA_IMAGE_FORMAT_ERROR, 0xFF93, "unknown image format")                                                      \
    X(CORVIDA_IMAGE_ENCODE_ERROR, 0xFF94, "the PNG encoder failed")                                                    \
    X(USB_CAMERA_NO_FRAME_YET, 0xFFA1, "no frame arrived in the time given (the stream is still running)")             \
    X(USB_CAMERA_FRAME_MISMATCH_ERROR, 0xFFA2,                                                                         \
      "the board's frames do not fit the camera configuration: not the size it gives, or not starting as it "          \
      "expects (its SIZE, bytes per pixel or format_mode)")                                                            \
    X(USB_CAMERA_UNPLUGGED_ERROR, 0xFFA3, "the board was unplugged")                                                   \
    X(USB_CAMERA_ENDPOINT_STALL_ERROR, 0xFFA4, "the board's image endpoint stalled and the stream stopped")            \
    X(USB_CAMERA_DEVICE_ERROR, 0xFFA5, "a USB error ended the stream")                                                 \
    X(USB_CAMERA_STREAM_STOPPED_ERROR, 0xFFA6, "the stream was stopped or never started")                              \
    X(CORVIDA_SCRIPT_BUDGET_ERROR, 0xFFB1,                                                                             \
      "a control script ran out of its budget of instructions, memory or time (the log names the control)")            \
    X(CORVIDA_SCRIPT_INTERRUPTED, 0xFFB2, "a control script was interrupted")                                          \
    X(CORVIDA_BOARD_BUSY, 0xFFC1, "the board is busy: another program or camera handle holds it (close that first)")   \
    X(CORVIDA_CONFIG_NOT_FOUND, 0xFFC2,                                                                                \
      "no configuration file for this board on the search path (CORVIDA_CONFIG_PATH, the user's configuration "        \
      "folder, /etc/corvida, the sample configurations)")                                                              \
    X(CORVIDA_USBFS_MEMORY_LIMIT, 0xFFC3,                                                                              \
      "the transfer ring does not fit the kernel's usbfs memory limit (/sys/module/usbcore/parameters/"                \
      "usbfs_memory_mb, 16 MiB by default, shared by every USB program): raise it ('echo 0 | sudo tee "                \
      "/sys/module/usbcore/parameters/usbfs_memory_mb', or usbcore.usbfs_memory_mb=0 on the kernel command line), "    \
      "or lower TRANS_LVL; 'corvida doctor' shows the sums")                                                           \
    X(CORVIDA_GROUP_TIMEOUT, 0xFFD2, "no complete frame set came within the time-out")                                 \
    X(CORVIDA_GROUP_NO_BOARDS, 0xFFD3, "no attached board could be brought up from the configuration")                 \
    X(CORVIDA_GROUP_SETUP_ERROR, 0xFFD4, "the group setup is malformed")                                               \
    X(CORVIDA_GROUP_STATE_ERROR, 0xFFD5, "the call does not fit the group's state")                                    \
    X(CORVIDA_GROUP_START_ERROR, 0xFFD6, "a camera's stream did not start")                                            \
    X(CORVIDA_RECORD_IO_ERROR, 0xFFE1, "the recording file could not be created, read or written")                     \
    X(CORVIDA_RECORD_DISK_FULL, 0xFFE2,                                                                                \
      "the storage is full (or the file size limit was reached): the recording ended and stays readable")              \
    X(CORVIDA_RECORD_FORMAT_ERROR, 0xFFE3, "the file is not a recording, or its file header is damaged")               \
    X(CORVIDA_RECORD_VERSION_ERROR, 0xFFE4, "the recording was written by a newer version of the layout")              \
    X(CORVIDA_RECORD_QUEUE_FULL, 0xFFE5, "the recorder's queue was full: the frame was dropped and counted")           \
    X(CORVIDA_RECORD_RANGE_ERROR, 0xFFE6, "the recording has no frame, loss event or entry with that index or key")    \
    X(CORVIDA_RECORD_DAMAGED, 0xFFE7,                                                                                  \
      "the recording is damaged or torn after some point (what precedes it is readable)")                              \
    X(CORVIDA_RECORD_ENDED, 0xFFE8, "the recording has ended after an error; nothing more is written")                 \
    X(USB_CAMERA_PIXEL_LAYOUT_ERROR, 0xFFF1,                                                                           \
      "the pixel layout does not fit the frame format (frame size, or an odd width for 4:2:2)")                        \
    X(USB_CAMERA_FRAMES_LENT_ERROR, 0xFFF2, "16 frames taken from the camera are not given back yet")                  \
    X(CORVIDA_EXPOSURE_NO_CONTROL, 0xFFF3,                                                                             \
      "the camera has no exposure control for the exposure loop (a control called Exposure, or the one AE_EXPOSURE "   \
      "names)")                                                                                                        \
    X(CORVIDA_EXPOSURE_UNMEASURABLE, 0xFFF4, "the exposure loop cannot measure these frames (JPEG)")

/* One row counted by CORVIDA_STATUS_COUNT (internal to this header). */
#define CORVIDA_STATUS_COUNT_ROW_(name, code, text) +1
/* Number of rows of CORVIDA_STATUS_TABLE. */
#define CORVIDA_STATUS_COUNT (0 CORVIDA_STATUS_TABLE(CORVIDA_STATUS_COUNT_ROW_))

/* One case of corvida_status_name (internal to this header). */
#define CORVIDA_STATUS_NAME_CASE_(name, code, text)                                                                    \
    case code:                                                                                                         \
        return #name;
/* One case of corvida_status_text (internal to this header). */
#define CORVIDA_STATUS_TEXT_CASE_(name, code, text)                                                                    \
    case code:                                                                                                         \
        return text;

/* The name of a status code ("USB_CAMERA_DATA_LEN_ERROR"), or NULL for a
 * value that is not one. */
static inline const char* corvida_status_name(int status)
{
    /* The case labels are the table's plain numbers, not the named constants, so this compiles
       without the headers that declare those. Two rows with the same code would give two equal
       labels, which the compiler rejects, so a duplicate code cannot slip in. Codes are matched as
       positive ints: 0xFF01 is 65281. A status kept in a signed 16-bit variable on the way arrives
       as -255 instead and matches no row. The order of the rows plays no part in the lookup.
       Nothing is written and no state is shared, so calls from several threads at once need no
       lock. */
    switch (status) {
        /* Each row becomes a complete case with its own semicolon, so none follows the macro: the
           row for 0xFF01 turns into case 0xFF01: return "USB_CAMERA_USB_ERROR";. The # operator
           takes its argument as spelled, so the name comes out right even where a header defines
           it as a macro for its number. That holds because the table hands the name straight to
           the row macro; another macro in between would expand it first and yield the text of the
           number. The result is a string literal: it stays valid for the whole run, and the caller
           must not free or change it. */
        CORVIDA_STATUS_TABLE(CORVIDA_STATUS_NAME_CASE_)
    default:
        /* 0 stands for the null pointer because this header includes nothing that defines NULL,
           and it converts in both C and C++. Gaps between the rows end here: 0xFF02 lies between
           0xFF01 and 0xFF03 and has no name. So does a small positive result such as a count of 3,
           whereas 0 is a row of its own and gives "USB_CAMERA_OK". A caller can use the null
           result to find out whether a value is in the table, but has to test for it before
           printing the name with %s or building a C++ string from it. */
        return 0;
    }
}

/* A sentence for a status code ("the board did not accept a control
 * request ..."), "unknown status code" for a value that is not one; never
 * NULL. */
static inline const char* corvida_status_text(int status)
{
    /* The cases come from the same rows as in corvida_status_name, so both functions know the same
       codes, and a new row reaches both without an edit here. As static inline functions they are
       compiled, table included, into the program that calls them. A program built before a row was
       added therefore treats that code as unknown until it is rebuilt, even if a newer shared
       library already returns it. Only the number and the sentence of a row are used here; a
       message that should also show the constant's name has to fetch it from corvida_status_name. */
    switch (status) {
        /* Long sentences are written as several literals side by side, which the compiler joins
           with nothing between them, so a space at a break has to stand inside the quotes. For
           0xFF51 one piece ends in "transfer level " and the next is "0..128)", which gives
           "transfer level 0..128)". For 0xFFC3 "parameters/" and "usbfs_memory_mb" meet without a
           space because they form one path. Commas inside the quotes do not split the macro's
           arguments, so a sentence may hold them; a comma between two pieces would give the row a
           fourth argument and stop the build. */
        CORVIDA_STATUS_TABLE(CORVIDA_STATUS_TEXT_CASE_)
    default:
        /* With this fallback the result can go straight into a message or a %s without a test,
           unlike that of corvida_status_name. The sentence leaves out the number, so for 0xFF02
           the caller has to print the value as well if the user is to learn which one came. To
           tell an unknown value from a known one, test corvida_status_name for null rather than
           compare this text. The default also gives the remaining values a return: without it they
           would run off the end of the function, and using the result would be undefined
           behaviour. */
        return "unknown status code";
    }
}

#ifdef __cplusplus
}
#endif

#endif /* CORVIDA_STATUS_H */
