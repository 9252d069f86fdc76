// The corvida tool run as a separate program against virtual boards that
// this test process owns: identities, registers, user data, controls and
// the board and register items of a configuration file.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>

#include "corvida_sim/preload.hpp"
#include "corvida_sim/virtual_board.hpp"
#include "run_process.h"

using namespace corvida::sim;

namespace {

// Joined at compile time, so CORVIDA_CONFIG_DIR must expand to a string literal. Several expected
// values below come from this file's contents: the sensor address 0x10, the register sequence and
// the setGain limit of 63.
const std::string kVga = CORVIDA_CONFIG_DIR "/vga-raw8.cfg";

// Blocks until the tool has exited or been killed, so a caller can read the board's registers and
// trace straight afterwards. The environment built from the testbed's root folder is what lets the
// child process find these virtual boards, so `bed` must stay alive during the call.
ProcessResult runTool(const Testbed& bed, std::vector<std::string> args, int timeout = 60)
{
    // `args` is taken by value, so putting the program path in front leaves the caller's list
    // unchanged.
    args.insert(args.begin(), CORVIDA_TOOL_PATH);
    return runProcess(args, timeout, child_environment(bed.root_dir()));
}

// A board with its own vendor and product id on a SuperSpeed link. Tests copy it and change single
// fields, such as the link speed, to get another variant of the same board.
BoardConfig usb3Board()
{
    BoardConfig config;
    config.vendor_id = 0x04B4;
    config.product_id = 0x03F1;
    config.speed = LinkSpeed::Super;
    config.release = 0x0018;
    // The explicit length makes the string exactly these two bytes. The tool shows them as 01fe
    // followed by 28 zeros, a 16-byte serial number in hex.
    config.serial = std::string("\x01\xFE", 2); // not text: listed in hex
    return config;
}

// Host-to-device vendor requests of one board with a given request code.
std::vector<TraceEvent> requests(const Testbed& bed, int board, uint8_t request)
{
    std::vector<TraceEvent> found;
    for (const TraceEvent& event : bed.trace(board, TraceEvent::Kind::Control)) {
        // Type 0x40 is host-to-device, vendor, addressed to the device. A read with the same
        // request code has type 0xC0 and is left out. Matches keep their trace order, so front()
        // is the earliest one.
        if (event.request == request && event.request_type == 0x40) {
            found.push_back(event);
        }
    }
    return found;
}

// Sensor register writes (16-bit register, 16-bit value) at I2C 0x10.
std::vector<std::pair<uint16_t, uint16_t>> sensorWrites(const Testbed& bed, int board)
{
    std::vector<std::pair<uint16_t, uint16_t>> writes;
    for (const TraceEvent& event : requests(bed, board, 0xE1)) {
        // The I2C address sits in the high byte of the value, so 0x10 appears as 0x1000. Writes
        // whose data is not two bytes long are skipped. The high byte comes first: data 0x01, 0x00
        // is the value 0x100.
        if (event.value == 0x1000 && event.data.size() == 2) {
            writes.emplace_back(event.index, static_cast<uint16_t>(event.data[0] << 8 | event.data[1]));
        }
    }
    return writes;
}

} // namespace

TEST(ToolBoard, ListShowsEveryBoardWithItsIdentity)
{
    Testbed bed;
    bed.add_board();
    // The tool numbers camera boards only. This device takes no index, so the USB 3 board added
    // after it is listed as 1, not 2.
    bed.add_board(BoardConfig::foreign(0x1234, 0x0001));
    bed.add_board(usb3Board());
    ProcessResult r = runTool(bed, {"list"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("0      52cb:52cb  0x0100   high speed (480 Mbit/s)   VB00000000000001"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("1      04b4:03f1  0x0018   SuperSpeed (5 Gbit/s)     01fe0000000000000000000000000000"),
              std::string::npos)
        << r.out;
    // The foreign vendor id must not appear anywhere in the output. This works because no listed
    // id or serial number contains these digits.
    EXPECT_EQ(r.out.find("1234"), std::string::npos) << r.out;

    // A board this user cannot open says why, and the run fails.
    BoardConfig locked;
    // The third camera board, so it gets index 2. It keeps its line in the list, with the reason
    // in place of the serial number, while the exit status turns to 1.
    locked.openable = false;
    bed.add_board(locked);
    r = runTool(bed, {"list"});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.out.find("2      52cb:52cb  0x0100   high speed (480 Mbit/s)   (cannot open: "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("VB00000000000001"), std::string::npos) << "the other boards are still listed\n" << r.out;
    EXPECT_NE(r.err.find("corvida: 1 of 3 boards could not be opened: "), std::string::npos) << r.err;
}

TEST(ToolBoard, InfoShowsTheBoardIdentity)
{
    Testbed bed;
    bed.add_board();
    BoardConfig config = usb3Board();
    // Values the output has to format: minor version 21 stays decimal (3.21), the CPLD version is
    // hex, and year 19, month 3, day 7 become 2019-03-07.
    config.firmware_major = 3;
    config.firmware_minor = 21;
    config.cpld_version = 0x25;
    config.cpld_year = 19;
    config.cpld_month = 3;
    config.cpld_day = 7;
    bed.add_board(config);
    ProcessResult r = runTool(bed, {"info", "--board", "1"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Each expected line ends in a line break, so a value with extra characters after it does not
    // match. The lines are looked up one by one, so their order is not checked.
    for (const char* line :
         {"board 1\n", "device type      3 (generation 3 board on a USB 3 link)\n", "generation       3\n",
          "link speed       USB 3 (SuperSpeed (5 Gbit/s))\n", "firmware         3.21\n",
          "CPLD             version 0x25, built 2019-03-07\n", "release number   0x0018\n", "vendor id        0x04b4\n",
          "product id       0x03f1\n", "serial number    01fe0000000000000000000000000000\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    // The presence test puts the scratch register back.
    EXPECT_EQ(bed.board(1).reg(0x46, 4), 0u);

    BoardConfig plain;
    plain.has_cpld = false;
    // A separate testbed makes the plain board index 0, the one `info` describes when no --board
    // is given.
    Testbed bed2;
    bed2.add_board(plain);
    r = runTool(bed2, {"info"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("CPLD             none\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("device type      2 (generation 2 board"), std::string::npos) << r.out;
}

TEST(ToolBoard, AbsentBoardsGiveStatus4)
{
    Testbed bed;
    ProcessResult r = runTool(bed, {"list"});
    EXPECT_EQ(r.exit_status, 4);
    EXPECT_EQ(r.err, "corvida: no camera board found\n");
    // Indexes start at 0, so with one board present index 1 is the first that is out of range. The
    // message tells the two cases apart, while the status is 4 for both.
    bed.add_board();
    r = runTool(bed, {"info", "--board", "1"});
    EXPECT_EQ(r.exit_status, 4);
    EXPECT_EQ(r.err, "corvida: no camera board at index 1 (1 found)\n");
    r = runTool(bed, {"capture", "--board", "2", "--output", scratchDir() + "absent", kVga});
    EXPECT_EQ(r.exit_status, 4);
}

TEST(ToolBoard, RegistersOfTheSensorAndTheBoardLogic)
{
    Testbed bed;
    Board& board = bed.add_board();
    ProcessResult r = runTool(bed, {"reg", "write", "--config", kVga, "0x3012", "0x1234"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Read from the virtual board itself, not through the tool, so a mistake shared by the tool's
    // read and write paths cannot hide.
    EXPECT_EQ(board.reg(0x10, 0x3012), 0x1234u);
    r = runTool(bed, {"reg", "read", "-c", kVga, "0x3012"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "0x10:0x3012 = 0x1234 (4660)\n");
    // With --cpld no configuration file is needed: the tool uses address 0x46 itself, as the
    // printed line shows.
    r = runTool(bed, {"reg", "read", "--cpld", "0"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "0x46:0x0000 = 0x23 (35)\n");
    // Here --i2c and --mode supply what the configuration file gave above. Mode 16_8 means a
    // 16-bit register with an 8-bit value.
    r = runTool(bed, {"reg", "write", "--i2c", "0x10", "--mode", "16_8", "0x0102", "0x7F"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(board.reg(0x10, 0x0102), 0x7Fu);
}

TEST(ToolBoard, UserDataRoundTripAndFailures)
{
    Testbed bed;
    Board& board = bed.add_board();
    // 40 bytes: two requests of the board's 32-byte limit.
    std::string text = "serial-0123456789abcdefghijklmnopqrstuv";
    ProcessResult r = runTool(bed, {"userdata", "write", "--text", text, "0x10"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // A copy of the memory at this moment, which is why it is fetched again after the next write.
    std::vector<uint8_t> data = board.user_data();
    EXPECT_EQ(std::string(data.begin() + 0x10, data.begin() + 0x10 + text.size()), text);
    r = runTool(bed, {"userdata", "read", "0x10", "4"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "0010  73 65 72 69                                      |seri|\n");
    // A shorter text fills its field: the 16-byte serial number leaves no
    // tail of the old one, as the docs' example writes it.
    r = runTool(bed, {"userdata", "write", "--text", "CAM-0001", "0x3F0"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = runTool(bed, {"list"});
    // The leading space and the line break pin the whole field: the zero bytes that pad the serial
    // number must not be printed.
    EXPECT_NE(r.out.find(" CAM-0001\n"), std::string::npos) << r.out;
    data = board.user_data();
    // Comparing up to end() also fixes the size of the memory: 0x3F0 plus 8 characters and 8 zeros
    // ends at 0x400, 1024 bytes.
    EXPECT_EQ(std::string(data.begin() + 0x3F0, data.end()), std::string("CAM-0001") + std::string(8, '\0'));
    // Past the end of a field the text runs on into the next, padded to its end.
    EXPECT_EQ(std::string(data.begin() + 0x38, data.begin() + 0x40), std::string(8, '\0'));

    // From here on the board stalls request 0xF7, so the read below reaches the board and fails
    // there.
    board.add_control_fault(ControlFault{0xF7, ControlFault::Kind::Stall, {}, {}, -1});
    r = runTool(bed, {"userdata", "read", "0", "16"});
    EXPECT_EQ(r.exit_status, 1);
    // The status by name, then the library's sentence for it.
    EXPECT_EQ(r.err.rfind("corvida: reading user data at 0x0 failed: USB_CAMERA_CONTROL_TRANSFER_ERROR (the board ", 0),
              0u)
        << r.err;
}

TEST(ToolBoard, ItemsGoInFileOrderForTheBoardsVariant)
{
    Testbed bed;
    bed.add_board(); // generation 2
    bed.add_board(usb3Board());
    BoardConfig usb2 = usb3Board();
    // The same board on a high-speed link. The variant depends on board and link together, which
    // is why this one expects 2 and the SuperSpeed one 3.
    usb2.speed = LinkSpeed::High;
    bed.add_board(usb2);
    // The bridge request of every board, then the variant's, then registers.
    const uint16_t variant_value[] = {1, 3, 2};
    for (int board = 0; board < 3; ++board) {
        ProcessResult r =
            runTool(bed, {"ctrl", "set", "--init", "--board", std::to_string(board), kVga, "setGain=5000"});
        ASSERT_EQ(r.exit_status, 0) << board << "\n" << r.err;
        EXPECT_NE(r.out.find("setGain = 63 (clamped from 5000)\n"), std::string::npos) << r.out;
        // The size is asserted before bridge[0] is used. Exactly one request also shows that the
        // items meant for other variants were not sent.
        std::vector<TraceEvent> bridge = requests(bed, board, 0xF6);
        ASSERT_EQ(bridge.size(), 1u) << board;
        EXPECT_EQ(bridge[0].data, (std::vector<uint8_t>{0x03, 0x04, 0x0C}));
        std::vector<TraceEvent> variant = requests(bed, board, 0xF5);
        ASSERT_EQ(variant.size(), 1u) << board;
        EXPECT_EQ(variant[0].value, variant_value[board]);
        EXPECT_LT(bridge[0].seq, variant[0].seq);

        // Compared as a whole, in order and with repeats: 0x301A is written three times and must
        // not be merged. Board 0 gets no 0x3028 write at all, since neither branch below applies
        // to it.
        std::vector<std::pair<uint16_t, uint16_t>> expected = {{0x301A, 1},    {0x301A, 0}, {0x3012, 0x100},
                                                               {0x305E, 0x10}, {0x0070, 0}, {0x301A, 4}};
        if (board == 1) {
            expected.push_back({0x3028, 1});
        } else if (board == 2) {
            expected.push_back({0x3028, 0});
        }
        // The file sets 0x305E to 0x10 first. The control writes it again after all register
        // items, so 63 is the value that stays.
        expected.push_back({0x305E, 63}); // the control, clamped to its MAX_VALUE
        EXPECT_EQ(sensorWrites(bed, board), expected) << board;
        EXPECT_LT(variant[0].seq, requests(bed, board, 0xE1).front().seq);
    }
}

TEST(ToolBoard, ControlWithAFailingScriptIsReported)
{
    Testbed bed;
    bed.add_board();
    std::string path = scratchDir() + "broken-control.cfg";
    FILE* file = std::fopen(path.c_str(), "w");
    // The script raises its error unconditionally, and the value 1 lies within 0 to 9, so the
    // failure can only come from the script.
    std::fputs("[camera parameter]\nSIZE = 64, 48\nBIT_WIDTH = 8\nI2C_MODE = 3\nI2C_ADDR = 0x10\n"
               "[control parameter]\nMIN_VALUE = 0\nMAX_VALUE = 9\nFUNC_NAME = setBroken\n"
               "======CODE_BLOCK_START======\nfunction setBroken(v)\n  error('sensor refused')\nend\n"
               "======CODE_BLOCK_END======\n",
               file);
    std::fclose(file);
    ProcessResult r = runTool(bed, {"ctrl", "set", path, "setBroken=1"});
    EXPECT_EQ(r.exit_status, 1);
    // The library logs the script's error (to standard error by default).
    EXPECT_NE((r.out + r.err).find("sensor refused"), std::string::npos) << r.out << r.err;
    const std::string last = "corvida: setting control setBroken failed (the script error is logged above)\n";
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap around
    // and substr would throw. Only the end is compared, because the library's log comes before it
    // on standard error.
    ASSERT_GE(r.err.size(), last.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
}

TEST(ToolBoard, CameraParametersTheBoardRefuses)
{
    Testbed bed;
    bed.add_board();
    std::string path = scratchDir() + "no-size.cfg";
    FILE* file = std::fopen(path.c_str(), "w");
    // SIZE is left out on purpose and reads as 0, 0. A board is present, so the failure cannot be
    // put down to a missing one.
    std::fputs("[camera parameter]\nBIT_WIDTH = 8\nI2C_MODE = 3\nI2C_ADDR = 0x10\n", file);
    std::fclose(file);
    ProcessResult r = runTool(bed, {"capture", "-o", scratchDir() + "no-size", path});
    EXPECT_EQ(r.exit_status, 1);
    // Refused before a board is opened, naming the file and what is wrong.
    EXPECT_EQ(r.err,
              "corvida: " + path + ": no valid camera geometry: SIZE = 0, 0 (width and height must be 1..65535)\n");
}

// A board another program holds is listed as busy, which is no failure.
TEST(ToolBoard, ListMarksABusyBoard)
{
    Testbed bed;
    bed.add_board();
    BoardConfig second;
    second.serial = "SECOND";
    bed.add_board(second);
    libusb_context* context = nullptr;
    ASSERT_EQ(0, libusb_init(&context));
    libusb_device** list = nullptr;
    ASSERT_EQ(2, libusb_get_device_list(context, &list));
    libusb_device_handle* holder = nullptr;
    ASSERT_EQ(0, libusb_open(list[1], &holder));
    // The open handle keeps its own reference to the device, so the list and its references can be
    // released here.
    libusb_free_device_list(list, 1);
    // The claim belongs to this process and must last until the tool has run. The tool, being
    // another process, then finds interface 0 taken.
    ASSERT_EQ(0, libusb_claim_interface(holder, 0));

    ProcessResult r = runTool(bed, {"list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The line break right after the serial number shows that the free board carries no busy note.
    EXPECT_NE(r.out.find("0      52cb:52cb  0x0100   high speed (480 Mbit/s)   VB00000000000001\n"), std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("1      52cb:52cb  0x0100   high speed (480 Mbit/s)   SECOND  (busy: another program is using it)"),
        std::string::npos)
        << r.out;
    // The handle must be closed before its context is destroyed.
    libusb_close(holder);
    libusb_exit(context);
}

// list --watch: the boards there first, then every arrival and removal as
// it happens, once each, until interrupted (exit status 0).
TEST(ToolBoard, ListWatchPrintsArrivalsAndRemovals)
{
    Testbed bed;
    BoardConfig first;
    first.serial = "WATCH-A";
    bed.add_board(first);
    // Changes the boards while the tool is watching: removal at about 600 ms, return at 800 ms, a
    // new board at 1000 ms. The first pause gives the tool time to start and print the board
    // already there. The thread uses `bed` by reference, so it is joined before `bed` goes out of
    // scope.
    std::thread plugging([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        bed.board(0).unplug();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bed.replug(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        BoardConfig late;
        late.serial = "WATCH-LATE";
        bed.add_board(late);
    });
    // Called directly because runTool has no interrupt argument. SIGINT comes after 2000 ms, about
    // a second after the last change, so the tool can still report it.
    ProcessResult r = runProcess({CORVIDA_TOOL_PATH, "list", "--watch"}, 60, child_environment(bed.root_dir()), 2000);
    plugging.join();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> events;
    for (size_t at = 0; at < r.out.size();) {
        size_t end = r.out.find('\n', at);
        // If the last line has no line break, `end` is npos; the length is then larger than what
        // is left and substr stops at the end of the text.
        std::string line = r.out.substr(at, end - at);
        at = end == std::string::npos ? r.out.size() : end + 1;
        if (line.rfind("TIME ", 0) == 0)
            continue;
        // "14:03:07.250  arrived  52cb:52cb  0x0100   high speed (480 Mbit/s)   WATCH-A   port 1-99, address 2"
        int hours = -1, minutes = -1, seconds = -1, ms = -1;
        EXPECT_EQ(std::sscanf(line.c_str(), "%2d:%2d:%2d.%3d  ", &hours, &minutes, &seconds, &ms), 4) << line;
        EXPECT_TRUE(hours >= 0 && hours < 24 && minutes >= 0 && minutes < 60 && ms >= 0) << line;
        // Drops the time, which differs on every run: find gives the first space after it, and the
        // search from there gives the start of the event word.
        line = line.substr(line.find_first_not_of(' ', line.find(' ')));
        std::string kind = line.substr(0, line.find(' '));
        size_t serial_at = line.find("WATCH-");
        std::string serial = line.substr(serial_at, line.find(' ', serial_at) - serial_at);
        // Keeps only the event, serial number and port with address, for example "arrived WATCH-A
        // port 1-99, address 2". The id and speed columns are left out.
        events.push_back(kind + " " + serial + " " + line.substr(line.find("port ")));
    }
    // The replugged board returns on the same port with a new address, 3 instead of 2, so its two
    // arrivals can be told apart. The late board gets a port of its own and the next address.
    const std::vector<std::string> expected = {
        "arrived WATCH-A port 1-99, address 2", "left WATCH-A port 1-99, address 2",
        "arrived WATCH-A port 1-99, address 3", "arrived WATCH-LATE port 1-97, address 4"};
    EXPECT_EQ(expected, events) << r.out;
}

// config --which names the file a board would use and why, or what was
// looked for where.
TEST(ToolBoard, ConfigWhichNamesTheFileAndWhy)
{
    Testbed bed;
    bed.add_board();
    BoardConfig other;
    other.serial = "NOFILE";
    other.product_id = 0x02F1;
    bed.add_board(other);
    const std::string folder = scratchDir() + "which";
    ASSERT_EQ(0, runProcess({"/bin/mkdir", "-p", folder}).exit_status);
    // The copy is named after the vendor and product id of board 0. Board 1 has product id 02f1,
    // so the file does not match it.
    ASSERT_EQ(0, runProcess({"/bin/cp", kVga, folder + "/52cb-52cb.cfg"}).exit_status);
    std::vector<std::string> env;
    // The user's own HOME and XDG_CONFIG_HOME are removed, so that personal configuration files
    // cannot change the result and HOME is not listed twice. Without XDG_CONFIG_HOME the search
    // uses .config under the HOME set below.
    for (const std::string& entry : child_environment(bed.root_dir()))
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0)
            env.push_back(entry);
    env.push_back("CORVIDA_CONFIG_PATH=" + folder);
    env.push_back("HOME=" + folder + "/home");

    ProcessResult r = runProcess({CORVIDA_TOOL_PATH, "config", "--which"}, 60, env);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The path stands alone on the first line, and the reason follows on the next.
    EXPECT_EQ(r.out, folder + "/52cb-52cb.cfg\nboard 0: product id 52cb-52cb matches " + folder +
                         "/52cb-52cb.cfg (CORVIDA_CONFIG_PATH entry)\n");
    r = runProcess({CORVIDA_TOOL_PATH, "config", "--which", "--serial", "NOFILE"}, 60, env);
    EXPECT_EQ(r.exit_status, 3);
    // Names are tried by serial number first, then by ids in lower and upper case. The expected
    // text stops after the comma, so the folders that follow are not pinned.
    EXPECT_NE(r.err.find("camera board 1 (serial NOFILE): no configuration file: looked for NOFILE.cfg, "
                         "52cb-02f1.cfg, 52CB-02F1.cfg in " +
                         folder + ", " + folder + "/home/.config/corvida, /etc/corvida, "),
              std::string::npos)
        << r.err;
    // Two boards exist, so index 2 is absent: status 4, as opposed to 3 for a board without a
    // file.
    r = runProcess({CORVIDA_TOOL_PATH, "config", "--which", "--board", "2"}, 60, env);
    EXPECT_EQ(r.exit_status, 4) << r.err;
    // Naming a file together with --which is refused as a command-line error, status 64.
    r = runProcess({CORVIDA_TOOL_PATH, "config", "--which", kVga}, 60, env);
    EXPECT_EQ(r.exit_status, 64) << r.err;
}
