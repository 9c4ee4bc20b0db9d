#pragma once

// A stack machine whose opcodes are objects: each instruction runs by a virtual call.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vm {

struct Machine {
    std::vector<std::int64_t> stack;
    std::size_t pc = 0;
    std::int64_t steps = 0;
};

class Op {
  public:
    virtual ~Op() = default;
    virtual void run(Machine& machine) const = 0;
    /// What an instruction costs: the same for every opcode, so no class overrides it.
    [[nodiscard]] virtual int cost() const;
};

class Push : public Op {
  public:
    explicit Push(std::int64_t value) noexcept : value_{value} {}
    void run(Machine& machine) const override;

  private:
    std::int64_t value_;
};

class Add : public Op {
  public:
    void run(Machine& machine) const override;
};

class Mul : public Op {
  public:
    void run(Machine& machine) const override;
};

/// Jumps back to `target` while the top of the stack, decremented, is not zero.
class Loop final : public Op {
  public:
    explicit Loop(std::size_t target) noexcept : target_{target} {}
    void run(Machine& machine) const override;

  private:
    std::size_t target_;
};

/// The program `source` spells: digits push themselves, + adds, * multiplies, L loops back to the start.
std::vector<std::unique_ptr<Op>> compile(std::string_view source);

} // namespace vm
