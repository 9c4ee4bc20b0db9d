// interpreter COUNT PROGRAM: runs PROGRAM (see compile) with COUNT below its stack, prints the top of the
// stack and the cost of the instructions run, and exits with the top's low seven bits, as a script reads
// an interpreter's result.

#include "../opaque.hpp"
#include "vm.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const auto code = vm::compile(argc > 2 ? argv[2] : "12+L");
    vm::Machine machine;
    machine.stack.push_back(argc > 1 ? std::atoll(argv[1]) : 3);
    long cost = 0;
    while (machine.pc < code.size()) {
        const vm::Op* op = examples::opaque(code[machine.pc].get());
        cost += op->cost(); // call: cost, only the base defines it
        op->run(machine);   // call: run; expect: full dispatch
        ++machine.steps;
    }
    // A final class's method through a pointer to it: no other override can be reached.
    const vm::Loop last{0};
    vm::Machine once;
    once.stack = {1, 0};
    examples::opaque(&last)->run(once); // call: final run; expect: direct
    std::printf("%lld after %lld steps, cost %ld\n", static_cast<long long>(machine.stack.back()),
                static_cast<long long>(machine.steps), cost);
    return static_cast<int>(machine.stack.back() & 0x7f);
}
