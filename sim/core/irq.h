// How a peripheral signals its interrupt line to the interrupt controller.
#pragma once

namespace varnel::sim {

class IrqSink {
public:
    virtual ~IrqSink() = default;
    // Level of interrupt line `irq` (0..59). A line that is high makes the interrupt pending, and keeps
    // making it pending again after each exception return while it stays high.
    virtual void irq_level(int irq, bool high) = 0;
};

}  // namespace varnel::sim
