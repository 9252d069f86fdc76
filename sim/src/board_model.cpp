/*
 * Answers the control requests of a simulated USB camera board and keeps the state they change.
 * control() tries the injected faults first, then hands the request to standard() or vendor(), and
 * vendor() passes register access on to i2c() and the user memory to user_data_request().
 * Registers live in one map shared by the I2C devices and the CPLD, whose writes go through
 * write_cpld() because some of them start, stop, reset or trigger the stream. After such a change
 * update_stream() works out again whether frames flow. refill() then lets the stream engine fill
 * the output queue from the current registers and board clock.
 */
#include "board_model.hpp"

#include <algorithm>
#include <cmath>

namespace corvida::sim {

namespace {

// Puts the device address above the 16-bit register number, so no two pairs collide: device 0x46,
// register 3 gives 0x460003. The status overrides in the configuration use the same key.
uint32_t key(uint8_t i2c, uint16_t reg) { return uint32_t(i2c) << 16 | reg; }

// Reads exactly eight bytes, so the caller checks the size first. It starts at the highest byte,
// and each shift makes room for the next lower one.
uint64_t load_le64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

void store_le64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void put16(std::vector<uint8_t>& d, uint16_t v)
{
    d.push_back(uint8_t(v));
    d.push_back(uint8_t(v >> 8));
}

// Register-address width (bits) and value width (bytes) of an I2C request.
struct I2cForm {
    bool wide_address;
    int value_bytes;
    bool read;
};

// Returns false and leaves the form untouched for a request that is not register access. vendor()
// uses that result to route the request.
bool i2c_form(uint8_t request, I2cForm& form)
{
    switch (request) {
    case 0xD4:
        form = {false, 2, true};
        return true;
    case 0xD5:
        form = {false, 2, false};
        return true;
    case 0xD6:
        form = {false, 1, true};
        return true;
    case 0xD7:
        form = {false, 1, false};
        return true;
    case 0xDF:
        form = {true, 1, true};
        return true;
    case 0xE0:
        form = {true, 1, false};
        return true;
    case 0xE1:
        form = {true, 2, false};
        return true;
    case 0xE2:
        form = {true, 2, true};
        return true;
    case 0xE5:
        form = {true, 4, false};
        return true;
    case 0xE6:
        form = {true, 4, true};
        return true;
    default:
        return false;
    }
}

ControlOutcome stall() { return {TraceEvent::Result::Stall, {}}; }

// Cuts the answer to the length the host asked for but never pads it, so a shorter answer stays
// short.
ControlOutcome reply(std::vector<uint8_t> bytes, uint16_t length)
{
    if (bytes.size() > length)
        bytes.resize(length);
    return {TraceEvent::Result::Ok, std::move(bytes)};
}

// Each character becomes one 16-bit unit, so "AB" gives 6, 3, 'A', 0, 'B', 0. The cast to uint8_t
// keeps characters above 0x7F from being sign-extended. The length has to fit its single byte,
// which limits the string to 126 characters.
std::vector<uint8_t> string_descriptor(const std::string& s)
{
    std::vector<uint8_t> d{uint8_t(2 + 2 * s.size()), 3};
    for (char c : s)
        put16(d, uint8_t(c));
    return d;
}

} // namespace

// With camera off, control() stalls vendor requests while standard ones are still answered. The
// empty serial also removes string index 3 from the device descriptor.
BoardConfig BoardConfig::foreign(uint16_t vendor_id, uint16_t product_id)
{
    BoardConfig c;
    c.vendor_id = vendor_id;
    c.product_id = product_id;
    c.camera = false;
    c.has_cpld = false;
    c.i2c_devices.clear();
    c.manufacturer = "Other maker";
    c.product = "Other device";
    c.serial.clear();
    return c;
}

namespace {
// An explicit format wins; only Auto looks at the product ID.
bool header_format(const BoardConfig& c)
{
    if (c.stream.format != StreamConfig::Format::Auto)
        return c.stream.format == StreamConfig::Format::Header;
    return c.product_id == 0x03F1;
}
} // namespace

BoardModel::BoardModel(const BoardConfig& config)
    : config_(config), clock_epoch_(std::chrono::steady_clock::now()), stream_(config.stream, header_format(config))
{
    // The same factor clock() applies, so the stream and the board clock drift alike.
    stream_.set_clock_rate(1.0 + config_.clock_drift_ppm * 1e-6);
    // Without an offset the base stays 0 and the clock counts from construction.
    if (config_.clock_offset) {
        // Host file time now (100 ns units since 1601) plus the offset.
        auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
        int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count() / 100;
        clock_base_ = uint64_t(ticks + 116444736000000000LL + *config_.clock_offset);
    }
    std::copy_n(config_.user_data.begin(), std::min(config_.user_data.size(), kUserDataSize), user_data_.begin());
    // The last 16 bytes, from offset 1008, belong to the serial. They are cleared after the user
    // data is copied, so a short serial ends in zeros and configured data there is replaced; a
    // longer serial is cut.
    std::fill_n(user_data_.end() - 16, 16, 0);
    std::copy_n(config_.serial.begin(), std::min<size_t>(config_.serial.size(), 16), user_data_.end() - 16);
    // Presets go in first, so the CPLD values below win over a preset for the same register.
    for (const RegisterPreset& p : config_.registers)
        registers_[key(p.i2c, p.reg)] = p.value;
    if (config_.has_cpld) {
        registers_[key(kCpldAddress, 0)] = config_.cpld_version;
        registers_[key(kCpldAddress, 5)] = config_.cpld_year;
        registers_[key(kCpldAddress, 6)] = config_.cpld_month;
        registers_[key(kCpldAddress, 7)] = config_.cpld_day;
        registers_[key(kCpldAddress, 9)] = 0;
        // 0x40 is the hold bit: the stream stays stopped until the host writes register 3 with its
        // two top bits clear.
        registers_[key(kCpldAddress, 3)] = config_.streaming_at_start ? 0x00 : 0x40;
    }
    // A board that streams from the start counts as having received 0xA1; otherwise one that needs
    // the request would stay stopped.
    stream_requested_ = config_.streaming_at_start;
    update_stream();
}

// Frames flow while register 3 has neither reset nor hold set, trigger mode
// is off, and (boards that need it) the host has sent 0xA1.
void BoardModel::update_stream()
{
    bool run = true;
    // 0xC0 tests both stop bits of register 3 at once: 0x40 stops the stream, 0x20 does not. A
    // register 8 that was never written reads as 0, which means trigger mode is off.
    if (config_.has_cpld)
        run = (reg(kCpldAddress, 3) & 0xC0) == 0 && (reg(kCpldAddress, 8) & 0x80) == 0;
    if (needs_stream_request())
        run = run && stream_requested_;
    stream_.set_running(run, std::chrono::steady_clock::now());
}

void BoardModel::set_stream(const StreamConfig& stream)
{
    config_.stream = stream;
    // The format is worked out again because Auto depends on the product ID as well as on the new
    // stream settings.
    stream_.set_config(stream, header_format(config_));
}

void BoardModel::refill()
{
    const StreamConfig& s = stream_.config();
    SensorInputs sensor;
    sensor.brightness = uint8_t(reg(s.sensor_address, kSensorBrightness));
    if (s.scene) {
        // Tells a register never written from one written with 0, which reg() reports alike.
        auto written = [&](uint16_t r) -> std::optional<uint32_t> {
            auto it = registers_.find(key(s.sensor_address, r));
            if (it == registers_.end())
                return std::nullopt;
            return it->second;
        };
        sensor.exposure = written(s.scene_config.exposure_register);
        sensor.gain = written(s.scene_config.gain_register);
    }
    stream_.refill(out_, std::chrono::steady_clock::now(), clock(), sensor);
}

bool BoardModel::needs_stream_request() const
{
    if (config_.stream_request)
        return *config_.stream_request;
    return config_.product_id == 0x03F1 || config_.product_id == 0x03F2;
}

// Drift scales only the time since the epoch, not the base. At 100 ppm, one second adds 10,001,000
// ticks instead of 10,000,000.
uint64_t BoardModel::clock() const
{
    auto elapsed = std::chrono::steady_clock::now() - clock_epoch_;
    double ticks = double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 100.0;
    return clock_base_ + uint64_t(std::llround(ticks * (1.0 + config_.clock_drift_ppm * 1e-6)));
}

// Uses find() so that reading an unknown register returns 0 without creating an entry.
uint32_t BoardModel::reg(uint8_t i2c, uint16_t reg) const
{
    auto it = registers_.find(key(i2c, reg));
    return it == registers_.end() ? 0 : it->second;
}

// Stores directly, past the read-only rules and side effects of write_cpld(). A stop bit set this
// way counts from the next update_stream().
void BoardModel::set_reg(uint8_t i2c, uint16_t reg, uint32_t value) { registers_[key(i2c, reg)] = value; }

void BoardModel::set_i2c_status(uint8_t i2c, uint16_t reg, uint8_t status)
{
    if (status == 0)
        config_.i2c_status.erase(key(i2c, reg));
    else
        config_.i2c_status[key(i2c, reg)] = status;
}

// The first matching fault wins, and an unset value or index matches anything. A negative count
// never runs out, while a count of 0 is skipped.
bool BoardModel::take_fault(const SetupPacket& setup, ControlFault::Kind& kind)
{
    for (auto it = config_.control_faults.begin(); it != config_.control_faults.end(); ++it) {
        if (it->request != setup.request || (it->value && *it->value != setup.value) ||
            (it->index && *it->index != setup.index) || it->count == 0)
            continue;
        kind = it->kind;
        // A count of 2 drops to 1 and stays in the list; the next match brings it to 0 and erases
        // it. The loop must end here, since erasing invalidates the iterator.
        if (it->count > 0 && --it->count == 0)
            config_.control_faults.erase(it);
        return true;
    }
    return false;
}

ControlOutcome BoardModel::control(const SetupPacket& setup, const std::vector<uint8_t>& out)
{
    ControlFault::Kind kind;
    if (take_fault(setup, kind))
        return {kind == ControlFault::Kind::Stall ? TraceEvent::Result::Stall : TraceEvent::Result::Timeout, {}};
    // The mask keeps the request type bits and drops direction and recipient, so 0x40 and 0xC0
    // both count as vendor requests.
    switch (setup.request_type & 0x60) {
    case 0x00:
        return standard(setup);
    case 0x40:
        return config_.camera ? vendor(setup, out) : stall();
    default:
        return stall();
    }
}

std::vector<uint8_t> BoardModel::descriptors() const
{
    bool super = config_.speed == LinkSpeed::Super;
    std::vector<uint8_t> d{18, 1};
    put16(d, super ? 0x0300 : 0x0200);
    // SuperSpeed gives the packet size of endpoint 0 as a power of two, so 9 means 512 bytes;
    // otherwise 64 is the size itself.
    d.insert(d.end(), {0, 0, 0, uint8_t(super ? 9 : 64)});
    put16(d, config_.vendor_id);
    put16(d, config_.product_id);
    put16(d, config_.release);
    d.insert(d.end(), {1, 2, uint8_t(config_.serial.empty() ? 0 : 3), 1});
    // Must equal the bytes appended from here on: 25, or 31 with the SuperSpeed endpoint
    // companion.
    uint16_t total = 9 + 9 + 7 + (super ? 6 : 0);
    d.insert(d.end(), {9, 2});
    put16(d, total);
    d.insert(d.end(), {1, 1, 0, 0x80, 0xFA});
    d.insert(d.end(), {9, 4, 0, 0, 1, 0xFF, 0, 0, 0});
    d.insert(d.end(), {7, 5, 0x82, 2});
    put16(d, super ? 1024 : 512);
    d.push_back(0);
    if (super)
        d.insert(d.end(), {6, 0x30, 15, 0, 0, 0});
    return d;
}

ControlOutcome BoardModel::standard(const SetupPacket& setup)
{
    if (setup.request == 0x00 && setup.is_in()) // GET_STATUS
        return reply({0, 0}, setup.length);
    if (setup.request != 0x06 || !setup.is_in()) // only GET_DESCRIPTOR
        return stall();
    std::vector<uint8_t> all = descriptors();
    switch (setup.value >> 8) {
    case 1:
        // The device descriptor is the first 18 bytes of the joined block, and the configuration
        // takes the rest.
        return reply({all.begin(), all.begin() + 18}, setup.length);
    case 2:
        return reply({all.begin() + 18, all.end()}, setup.length);
    case 3:
        switch (setup.value & 0xFF) {
        case 0:
            // String 0 lists the languages: 0x0409, US English, low byte first.
            return reply({4, 3, 0x09, 0x04}, setup.length);
        case 1:
            return reply(string_descriptor(config_.manufacturer), setup.length);
        case 2:
            return reply(string_descriptor(config_.product), setup.length);
        case 3:
            if (!config_.serial.empty())
                return reply(string_descriptor(config_.serial), setup.length);
            return stall();
        default:
            return stall();
        }
    default:
        return stall();
    }
}

ControlOutcome BoardModel::vendor(const SetupPacket& setup, const std::vector<uint8_t>& out)
{
    I2cForm form;
    if (i2c_form(setup.request, form))
        return (form.read == setup.is_in()) ? i2c(setup, out) : stall();
    switch (setup.request) {
    case 0x80:
        if (!setup.is_in() || !config_.firmware_answers)
            return stall();
        return reply({config_.firmware_major, config_.firmware_minor}, setup.length);
    case 0xA1:
    case 0xA2:
        if (setup.is_in())
            return stall();
        // 0xA1 asks for the stream and 0xA2 withdraws it. The flag is kept on every board but
        // affects only those that need the request.
        stream_requested_ = setup.request == 0xA1;
        update_stream();
        return {};
    case 0xB0: {
        if (!setup.is_in())
            return stall();
        // Bytes 0 to 7 hold the board clock and 8 to 15 the host time of the last sync; the last
        // eight stay zero.
        std::vector<uint8_t> d(24, 0);
        store_le64(d.data(), clock());
        store_le64(d.data() + 8, sync_host_time_);
        return reply(std::move(d), setup.length);
    }
    case 0xB1:
        if (setup.is_in() || out.size() < 16)
            return stall();
        sync_reading_ = load_le64(out.data());
        sync_host_time_ = load_le64(out.data() + 8);
        if (config_.clock_follows_sync) {
            // Base and epoch move together, or the time already elapsed would be added to the new
            // host time.
            clock_base_ = sync_host_time_;
            clock_epoch_ = std::chrono::steady_clock::now();
        }
        return {};
    case 0xF7:
    case 0xF8:
        return user_data_request(setup, out);
    default: {
        // Other OUT requests are accepted without effect. Other IN requests get the configured
        // reply, or zeros of the requested length.
        if (!setup.is_in())
            return {};
        auto it = config_.vendor_replies.find(setup.request);
        if (it != config_.vendor_replies.end())
            return reply(it->second, setup.length);
        return reply(std::vector<uint8_t>(setup.length, 0), setup.length);
    }
    }
}

// A fitted CPLD answers even when its address is not in the device list.
bool BoardModel::device_present(uint8_t i2c) const
{
    if (i2c == kCpldAddress && config_.has_cpld)
        return true;
    return std::find(config_.i2c_devices.begin(), config_.i2c_devices.end(), i2c) != config_.i2c_devices.end();
}

// A scratch register that does not keep its value reads 0, even if a preset or set_reg() stored
// one.
uint32_t BoardModel::read_register(uint8_t i2c, uint16_t reg) const
{
    if (i2c == kCpldAddress && config_.has_cpld && reg == 4 && !config_.cpld_scratch_keeps)
        return 0;
    return this->reg(i2c, reg);
}

void BoardModel::write_register(uint8_t i2c, uint16_t reg, uint32_t value)
{
    if (i2c == kCpldAddress && config_.has_cpld)
        write_cpld(reg, value);
    else
        registers_[key(i2c, reg)] = value;
}

void BoardModel::write_cpld(uint16_t reg, uint32_t value)
{
    switch (reg) {
    case 0:
    case 5:
    case 6:
    case 7:
    case 9:
        return; // read only
    case 4:
        if (!config_.cpld_scratch_keeps)
            return;
        break;
    case 3: {
        // Read before the new value is stored, because the trigger below needs the old bit.
        uint32_t old = this->reg(kCpldAddress, 3);
        registers_[key(kCpldAddress, 3)] = value;
        if ((value & 0x80) && stream_.config().generate) {
            stream_.reset(out_);
            // This offset counts into the front chunk of the queue just handed to reset(), so it
            // starts over with it.
            out_pos = 0;
            after_frame = false;
        }
        bool trigger_mode = (this->reg(kCpldAddress, 8) & 0x80) != 0;
        // Only a rising bit 5 triggers: 0x00 to 0x20 fires, and writing 0x20 again does not until
        // the bit has been cleared.
        if (trigger_mode && !(old & 0x20) && (value & 0x20)) {
            stream_.trigger(clock());
            // Stays 1 until the host writes register 8 with bit 0 set.
            registers_[key(kCpldAddress, 9)] = 1;
        }
        update_stream();
        return;
    }
    case 8:
        registers_[key(kCpldAddress, 8)] = value;
        if (value & 0x01)
            registers_[key(kCpldAddress, 9)] = 0;
        update_stream();
        return;
    default:
        break;
    }
    registers_[key(kCpldAddress, reg)] = value;
}

ControlOutcome BoardModel::i2c(const SetupPacket& setup, const std::vector<uint8_t>& out)
{
    I2cForm form;
    i2c_form(setup.request, form);
    uint8_t address = uint8_t(setup.value >> 8);
    // Short forms carry the register in the high byte of the index: 0x0300 means register 3.
    uint16_t reg = form.wide_address ? setup.index : uint16_t(setup.index >> 8);
    bool present = device_present(address);
    if (!form.read) {
        if (out.size() < size_t(form.value_bytes))
            return stall();
        uint32_t value = 0;
        // Values travel high byte first: 0x12, 0x34 becomes 0x1234. Extra bytes are ignored.
        for (int i = 0; i < form.value_bytes; ++i)
            value = value << 8 | out[i];
        if (present)
            write_register(address, reg, value);
        // A write to an absent device succeeds too; its absence shows only on reads.
        return {};
    }
    uint32_t value = present ? read_register(address, reg) : 0xFFFFFFFFu;
    std::vector<uint8_t> d;
    for (int i = form.value_bytes - 1; i >= 0; --i)
        d.push_back(uint8_t(value >> (8 * i)));
    // Releases above 0x17 add a status byte after the value. A host that asks for the value bytes
    // alone loses it when reply() cuts the answer.
    if (config_.release > 0x17) {
        uint8_t status = 0;
        if (!present) {
            status = config_.i2c_nak_status;
        } else {
            auto it = config_.i2c_status.find(key(address, reg));
            if (it != config_.i2c_status.end())
                status = it->second;
        }
        d.push_back(status);
    }
    return reply(std::move(d), setup.length);
}

ControlOutcome BoardModel::user_data_request(const SetupPacket& setup, const std::vector<uint8_t>& out)
{
    bool read = setup.request == 0xF7;
    if (read != setup.is_in() || setup.value < 0x1C00)
        return stall();
    size_t address = setup.value - 0x1C00u;
    size_t length = setup.index >> 8;
    // The high byte of the index repeats the transfer length, so one request moves at most 255
    // bytes. Value 0x1C10 with index 0x2000 and length 32 covers bytes 16 to 47.
    if (length != setup.length || address + length > kUserDataSize)
        return stall();
    if (read)
        return reply({user_data_.begin() + address, user_data_.begin() + address + length}, setup.length);
    if (out.size() < length)
        return stall();
    // May overwrite the serial at the end of the memory; the USB string descriptor still comes
    // from the configuration.
    std::copy_n(out.begin(), length, user_data_.begin() + address);
    return {};
}

} // namespace corvida::sim
