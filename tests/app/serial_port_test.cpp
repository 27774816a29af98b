// The serial port of varnel-sim never holds the board up: output nobody reads is dropped past a
// bound, counted; an output file that refuses bytes is an error.
#include <gtest/gtest.h>

#include <chrono>

#include "app/outputs.h"
#include "app/serial_port.h"

namespace varnel::sim {
namespace {

TEST(SerialPort, PtyWithoutAClientDropsWhatDoesNotFit) {
    SerialPort port("pty");
    const std::string piece(4096, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1024; ++i) port.write(piece);  // 4 MB, hours of reports
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the writes did not wait";
    EXPECT_GE(port.dropped(), 4u * 1024 * 1024 - SerialPort::kOutputBuffer - 256 * 1024);
    EXPECT_EQ(port.read(100), "") << "nothing comes from a pty without a client";
    port.finish();
}

TEST(SerialPort, FileThatRefusesBytesIsAnError) {
    SerialPort port("/dev/full");
    EXPECT_THROW(port.write("\r\ndistance:12 cm\r\n"), OutputError);
    EXPECT_THROW(SerialPort("/nonexistent/serial.txt"), OutputError);
}

}  // namespace
}  // namespace varnel::sim
