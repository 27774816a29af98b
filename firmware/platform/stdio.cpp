// Standard output for printf: an unbuffered stream whose put function hands every character to
// fputc at once. printf keeps its working state on the caller's stack, so the receive interrupt may
// print while the main loop is inside another printf.
#include <stdio.h>

extern "C" int fputc(int ch, FILE* f);

namespace {

int put_char(char c, FILE* f) {
    fputc(static_cast<unsigned char>(c), f);
    return static_cast<unsigned char>(c);
}

FILE console = FDEV_SETUP_STREAM(put_char, nullptr, nullptr, _FDEV_SETUP_WRITE);

}  // namespace

// Declared by <stdio.h>; a namespace-scope variable name is not mangled, so this is the C symbol.
FILE* const stdout = &console;
