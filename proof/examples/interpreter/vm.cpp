/*
 * Each instruction changes the machine's stack and sets pc itself, so the caller only fetches and
 * runs; compile turns source characters into these instructions.
 */
#include "vm.hpp"

namespace vm {

int Op::cost() const
{
    return 1;
}

void Push::run(Machine& machine) const
{
    machine.stack.push_back(value_);
    ++machine.pc;
}

void Add::run(Machine& machine) const
{
    const std::int64_t b = machine.stack.back();
    machine.stack.pop_back();
    machine.stack.back() += b;
    ++machine.pc;
}

void Mul::run(Machine& machine) const
{
    const std::int64_t b = machine.stack.back();
    machine.stack.pop_back();
    machine.stack.back() *= b;
    ++machine.pc;
}

void Loop::run(Machine& machine) const
{
    // The counter sits below the value the body left.
    const std::int64_t value = machine.stack.back();
    machine.stack.pop_back();
    std::int64_t& counter = machine.stack.back();
    machine.stack.back() = --counter;
    machine.pc = counter > 0 ? target_ : machine.pc + 1;
    // The pop above left room for this push, so the stack does not reallocate and counter stays a
    // valid reference.
    machine.stack.push_back(value);
    if (counter <= 0) {
        // Drops the spent counter, leaving the result on top.
        machine.stack.erase(machine.stack.end() - 2);
    }
}

std::vector<std::unique_ptr<Op>> compile(std::string_view source)
{
    std::vector<std::unique_ptr<Op>> code;
    for (const char c : source) {
        if (c >= '0' && c <= '9') {
            code.push_back(std::make_unique<Push>(c - '0'));
        } else if (c == '+') {
            code.push_back(std::make_unique<Add>());
        } else if (c == '*') {
            code.push_back(std::make_unique<Mul>());
        } else if (c == 'L') {
            // Target 1 skips the first instruction on each repeat: 12+L over a count of 3 gives
            // 1+2+2+2 = 7.
            code.push_back(std::make_unique<Loop>(1));
        }
    }
    return code;
}

} // namespace vm
