// varnel-sim: runs the firmware image on the virtual board.
#include <fcntl.h>
#include <unistd.h>

#include "app/options.h"
#include "app/scene_runner.h"
#include "app/signals.h"

using namespace varnel::sim;

int main(int argc, char** argv) {
    // Started without standard input (as under some CI runners): hold fd 0 with /dev/null, so that no
    // file opened later lands on it and is read as serial input.
    if (fcntl(STDIN_FILENO, F_GETFD) == -1) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null > STDIN_FILENO) ::close(null);
    }
    RunOptions o;
    if (const auto status = parse_options(argc, argv, o)) return *status;
    catch_end_signals();
    return run_scenes(o);
}
