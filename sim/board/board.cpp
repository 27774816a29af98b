/*
 * Builds a simulated board around a Machine: it wires the chip's peripherals into the machine,
 * then attaches the ranging module, keys, serial terminal, indicators and pin recorder, with the
 * first four sharing one trace. It loads the image, checks and optionally paints the stack, and
 * resets the machine, so a Board is ready to run once constructed. Running is delegated to the
 * machine. Scenes turn into scheduler events timed from the moment apply is called. Serial reports
 * are parsed anew from the terminal's whole output each time they are asked for.
 */
#include "board/board.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace varnel::sim {

namespace {

// Empty texts between back-to-back CR LFs are skipped. For example, "a\r\n\r\nb" gives only "a",
// and "b" waits for its CR LF.
std::vector<std::string> split_lines(const std::string& out) {
    // Texts end at a CR LF; the text after the last CR LF is not complete yet.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", start)) {
        if (at > start) parts.push_back(out.substr(start, at - start));
        start = at + 2;
    }
    return parts;
}

}  // namespace

// Besides the two fixed texts, this accepts "distance:" followed by at least one digit and nothing
// else, then " cm". So "distance:42 cm" passes, while "distance: 42 cm" (a space) and "distance:
// cm" (12 characters, no digits) fail.
bool is_report(const std::string& s) {
    if (s == "no echo" || s == "out of range") return true;
    static const std::string head = "distance:", tail = " cm";
    if (s.size() <= head.size() + tail.size() || s.compare(0, head.size(), head) != 0 ||
        s.compare(s.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    for (std::size_t i = head.size(); i < s.size() - tail.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// The clock-change hook keeps the machine's HCLK in step with whatever the firmware programs into
// the RCC. Fast-forward is on unless exact_slow is set. A missing or misplaced stack throws
// std::runtime_error.
Board::Board(const BoardOptions& options) : machine_(std::make_unique<Machine>()) {
    chip_ = std::make_unique<Stm32f103>(machine_->scheduler(), machine_->irq());
    for (Peripheral* p : chip_->peripherals()) machine_->attach(*p);
    chip_->rcc().set_crystal_dead(options.crystal_dead);
    chip_->rcc().set_pll_late(options.pll_late);
    chip_->rcc().on_clock_change([this](const Clocks& c) { machine_->set_hclk_hz(static_cast<std::uint32_t>(c.hclk)); });

    ranging_ = std::make_unique<RangingModule>(*chip_);
    if (options.distance_cm)
        ranging_->set_distance_cm(*options.distance_cm);
    else
        ranging_->set_no_object();
    keys_ = std::make_unique<Keys>(*chip_);
    terminal_ = std::make_unique<SerialTerminal>(*chip_);
    indicators_ = std::make_unique<Indicators>(*chip_);
    pins_ = std::make_unique<PinRecorder>(*chip_);
    ranging_->set_trace(&trace_);
    keys_->set_trace(&trace_);
    terminal_->set_trace(&trace_);
    indicators_->set_trace(&trace_);

    machine_->cpu().set_fast_forward(!options.exact_slow);
    machine_->load(options.elf);
    const auto bottom = machine_->symbol("_sstack");
    const auto top = machine_->symbol("_estack");
    if (!bottom || !top) throw std::runtime_error(options.elf + ": the image has no _sstack/_estack symbols");
    // The stack is painted and its use measured word by word: it must be a word-aligned part of SRAM.
    constexpr std::uint64_t kRamEnd = std::uint64_t{Cpu::kSramBase} + Cpu::kSramSize;
    // OR-ing the two addresses before the modulo catches either one being unaligned. The end bound
    // is compared in 64 bits because base plus size may not fit in 32.
    if (*bottom >= *top || *bottom < Cpu::kSramBase || *top > kRamEnd || (*bottom | *top) % 4 != 0) {
        char what[160];
        std::snprintf(what, sizeof what, ": the stack (_sstack 0x%08x, _estack 0x%08x) is not a word-aligned part of SRAM (0x%08x-0x%08llx)",
                      *bottom, *top, Cpu::kSramBase, static_cast<unsigned long long>(kRamEnd));
        throw std::runtime_error(options.elf + what);
    }
    stack_bottom_ = *bottom;
    stack_top_ = *top;
    // Painting comes before reset so that stack_used can later count the words the firmware never
    // touched.
    if (options.paint_stack)
        for (std::uint32_t a = stack_bottom_; a < stack_top_; a += 4) machine_->write32(a, kStackPaint);
    machine_->reset();
}

Board::~Board() = default;

Time Board::now() const { return machine_->scheduler().now(); }

// The terminal's output is left in place, so reports() and segments() still see every line from
// the start of the run.
void Board::forget_history() {
    indicators_->forget_history();
    ranging_->forget_history();
    trace_.clear();
}

RunResult Board::run_for(Time t) { return machine_->run_for(t); }

RunResult Board::run_until(const std::function<bool()>& done, Time limit, bool reads_core) {
    return machine_->run_until(done, limit, reads_core);
}

RunResult Board::run_to(const std::string& function, Time limit) {
    // Clearing bit 0 turns a Thumb function symbol into the address of its first instruction.
    return machine_->run_to(symbol(function) & ~1u, limit);
}

// The target counts from the reports already seen. For example, with 3 reports so far and n = 2,
// the run stops at the first complete line that brings the count to 5. Because reports() re-parses
// the whole output, the predicate only does it when the output has grown and ends in CR LF.
RunResult Board::run_reports(int n, Time limit) {
    const std::size_t want = reports().size() + static_cast<std::size_t>(n);
    // The predicate runs before every block: look at the lines only when a new CR LF has just arrived.
    std::size_t seen = terminal_->output().size();
    return machine_->run_until(
        [&] {
            const std::string& out = terminal_->output();
            if (out.size() == seen) return false;
            seen = out.size();
            return out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0 && reports().size() >= want;
        },
        limit, false);  // looks at the serial line only
}

bool Board::halted() const { return machine_->halted(); }

std::string Board::halt_reason() const { return machine_->halt_reason(); }

std::uint32_t Board::symbol(const std::string& name) const {
    const auto a = machine_->symbol(name);
    if (!a) throw std::out_of_range("the image has no symbol " + name);
    return *a;
}

// The containing word is read and shifted to the byte's lane, least significant byte first. For
// example, address 0x20000003 reads the word at 0x20000000 and shifts it right by 24.
std::uint8_t Board::read8(std::uint32_t address) { return static_cast<std::uint8_t>(read32(address & ~3u) >> (8 * (address & 3u))); }

// Only bit 1 of the address picks the lane, so an odd address reads the halfword at the even
// address below it within the word.
std::uint16_t Board::read16(std::uint32_t address) {
    return static_cast<std::uint16_t>(read32(address & ~3u) >> (8 * (address & 2u)));
}

std::uint32_t Board::read32(std::uint32_t address) { return machine_->read32(address); }

// A read-modify-write of the containing word. A variable whose address ends in 2 replaces bits 16
// to 31 and keeps the other halfword.
void Board::set_var16(const std::string& name, std::uint16_t value) {
    const std::uint32_t a = symbol(name);
    const std::uint32_t word = read32(a & ~3u);
    const unsigned shift = 8 * (a & 2u);
    machine_->write32(a & ~3u, (word & ~(0xFFFFu << shift)) | (static_cast<std::uint32_t>(value) << shift));
}

std::uint32_t Board::call(const std::string& function, std::vector<std::uint32_t> args) {
    return machine_->call(function, std::move(args));
}

// Throws std::out_of_range when no peripheral covers the address or the peripheral's peek declines
// the offset.
std::uint32_t Board::peek(std::uint32_t address) {
    Peripheral* p = machine_->bus().at(address);
    std::uint32_t value = 0;
    if (!p || !p->peek(address - p->base(), value))
        throw std::out_of_range("no register at that address");
    return value;
}

std::vector<std::string> Board::segments() const { return split_lines(terminal_->output()); }

std::vector<std::string> Board::reports() const {
    std::vector<std::string> out;
    for (auto& s : segments())
        if (is_report(s)) out.push_back(s);
    return out;
}

Time Board::type(const std::string& bytes, std::optional<Time> at) { return terminal_->send(bytes, at); }

// Scans up from the bottom while words still hold the paint and counts the bytes from the first
// overwritten word to the top. For example, with bottom 0x20004000, top 0x20005000 and the first
// changed word at 0x20004F00, the result is 256. With painting off, the result depends on what the
// memory held.
std::uint32_t Board::stack_used() {
    std::uint32_t a = stack_bottom_;
    while (a < stack_top_ && machine_->read32(a) == kStackPaint) a += 4;
    return stack_top_ - a;
}

// All bus_error targets are checked before anything is scheduled, so a bad scene throws SceneError
// with no events queued. A target must be a register of a peripheral below the System Control
// Space. The scene's temperature and distance take effect at once, and segment 0 is timed from
// now.
void Board::apply(const Scene& scene) {
    // Refuse what could not take effect before anything is scheduled.
    for (const SceneEvent& e : scene.events) {
        if (e.kind != SceneEvent::Kind::Fault || e.fault != Fault::BusError) continue;
        const Peripheral* p = machine_->bus().at(e.number);
        if (!p || p->base() >= Cpu::kScsBase || !p->find((e.number - p->base()) & ~3u)) {
            char what[128];
            std::snprintf(what, sizeof what,
                          "bus_error: 0x%08x is not a register of a chip peripheral (only their accesses fault)",
                          e.number);
            throw SceneError(what);
        }
    }
    const Time base = now();
    if (scene.temperature_c) ranging_->set_temperature(*scene.temperature_c);
    if (scene.distance_cm) ranging_->set_distance_cm(*scene.distance_cm);
    apply_segment(scene, 0, base);
}

// Events of other segments are left for a later call with that segment's own base time.
void Board::apply_segment(const Scene& scene, int segment, Time base) {
    for (const SceneEvent& e : scene.events)
        if (e.segment == segment) schedule(e, base);
}

void Board::schedule(const SceneEvent& e, Time base) {
    Scheduler& s = machine_->scheduler();
    const Time at = base + e.at;
    switch (e.kind) {
    case SceneEvent::Kind::Distance:
        if (e.over == 0) {
            s.at(at, [this, cm = e.value] { ranging_->set_distance_cm(cm); });
        } else {
            // A ramp: the distance moves in steps of a millisecond, linearly from where it is then.
            // Each step schedules the next, so a long ramp holds one event at a time.
            s.at(at, [this, at, to = e.value, over = e.over] {
                const double from = ranging_->distance_cm().value_or(RangingModule::kMaxRangeCm);
                ramp_step(at, over, std::max<std::uint64_t>(1, over / kMs), 1, from, to);
            });
        }
        break;
    case SceneEvent::Kind::NoObject:
        s.at(at, [this] { ranging_->set_no_object(); });
        break;
    case SceneEvent::Kind::Temperature:
        s.at(at, [this, t = e.value] { ranging_->set_temperature(t); });
        break;
    case SceneEvent::Kind::Press:
        // The keys schedule their own press and release. A key value of 1 is Key1, and any other
        // value is Key2.
        keys_->press(e.key == 1 ? Key::Key1 : Key::Key2, at, e.hold);
        break;
    case SceneEvent::Kind::Serial:
        if (!e.bytes) break;
        s.at(at, [this, text = e.bytes, flags = RxFlags{e.framing_error, e.noise_error, false}] { send_text(text, 0, flags); });
        break;
    case SceneEvent::Kind::Break:
        s.at(at, [this, at] { terminal_->send_break(at); });
        break;
    case SceneEvent::Kind::Fault:
        switch (e.fault) {
        case Fault::Disconnect:
            s.at(at, [this] { ranging_->set_disconnected(true); });
            // A duration of 0 leaves the module disconnected for the rest of the run. The same
            // holds for the late echo and the stuck TX below.
            if (e.duration) s.at(at + e.duration, [this] { ranging_->set_disconnected(false); });
            break;
        case Fault::EchoStuckHigh:
            s.at(at, [this, at] { ranging_->set_echo_stuck_high(at); });
            break;
        case Fault::LateEcho:
            s.at(at, [this, d = e.delay] { ranging_->set_echo_delay(d); });
            if (e.duration)
                s.at(at + e.duration, [this] { ranging_->set_echo_delay(RangingModule::kDefaultEchoDelay); });
            break;
        case Fault::Glitch:
            s.at(at, [this, at, w = e.width] { ranging_->add_glitch(at, w); });
            break;
        case Fault::IgnoreTriggers:
            s.at(at, [this, n = e.number] { ranging_->ignore_next_triggers(static_cast<int>(n)); });
            break;
        case Fault::TxStuck:
            s.at(at, [this] { chip_->usart1().set_tx_stuck(true); });
            if (e.duration) s.at(at + e.duration, [this] { chip_->usart1().set_tx_stuck(false); });
            break;
        case Fault::BusError:
            s.at(at, [this, a = e.number] { machine_->inject_bus_fault_on(a, true); });
            break;
        case Fault::Interrupt:
            // A stray interrupt: the line is enabled, as if by a corrupted write, and made pending.
            s.at(at, [this, n = 16 + static_cast<int>(e.number)] {
                machine_->exceptions().set_enabled(n, true);
                machine_->raise_exception(n);
            });
            break;
        case Fault::Exception:
            s.at(at, [this, n = e.number] { machine_->raise_exception(static_cast<int>(n)); });
            break;
        }
        break;
    case SceneEvent::Kind::Expect:
    case SceneEvent::Kind::Wait:
        break;  // watched by a SceneChecker
    }
}

// Step i lands at at + over·i/steps, computed in 128 bits so that a long ramp times i cannot
// overflow. For example, over = 5 ms gives 5 steps at 1, 2, 3, 4 and 5 ms, each moving a fifth of
// the way. The last step sets exactly `to` at at + over. A ramp shorter than a millisecond is a
// single step at its end.
void Board::ramp_step(Time at, Time over, std::uint64_t steps, std::uint64_t i, double from, double to) {
    const Time when = at + static_cast<Time>(static_cast<unsigned __int128>(over) * i / steps);
    machine_->scheduler().at(when, [=, this] {
        ranging_->set_distance_cm(from + (to - from) * (static_cast<double>(i) / static_cast<double>(steps)));
        if (i < steps) ramp_step(at, over, steps, i + 1, from, to);
    });
}

// The terminal returns when a piece finishes going out, and the next piece is queued for then. For
// example, a 600-byte text goes as bytes 0–255, 256–511 and 512–599. Every piece carries the same
// error flags.
void Board::send_text(std::shared_ptr<const std::string> text, std::size_t offset, RxFlags flags) {
    // A piece at a time, the next piece queued when this one has gone out: a long text holds only
    // a piece's worth of events.
    constexpr std::size_t kPiece = 256;
    std::vector<SerialTerminal::Outgoing> bytes;
    const std::size_t end = std::min(text->size(), offset + kPiece);
    for (std::size_t i = offset; i < end; ++i) bytes.push_back({static_cast<std::uint8_t>((*text)[i]), flags});
    const Time done = terminal_->send(bytes);
    if (end < text->size())
        machine_->scheduler().at(done, [this, text, end, flags] { send_text(text, end, flags); });
}

}  // namespace varnel::sim
