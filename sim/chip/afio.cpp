/*
 * Gives the AFIO block its six registers as plain storage at their offsets, with no behaviour.
 */
#include "chip/afio.h"

namespace varnel::sim {

Afio::Afio() : Peripheral("AFIO", kBase, 0x400) {
    define({
        {0x00, "EVCR"},
        {0x04, "MAPR"},
        {0x08, "EXTICR1"},
        {0x0C, "EXTICR2"},
        {0x10, "EXTICR3"},
        {0x14, "EXTICR4"},
    });
}

}  // namespace varnel::sim
