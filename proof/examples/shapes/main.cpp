// shapes LETTERS [ROUNDS]: draws and measures the shapes of LETTERS (see parse) ROUNDS times; prints the ink
// used and the total area.

#include "../opaque.hpp"
#include "shapes.hpp"

#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace {

double measure(const geo::Shape& shape)
{
    return shape.area(); // call: area by reference
}

} // namespace

int main(int argc, char** argv)
{
    auto shapes = geo::parse(argc > 1 ? argv[1] : "cs");
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    geo::Canvas canvas;
    double total = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const auto& shape : shapes) {
            examples::opaque(shape.get())->draw(canvas); // call: draw; expect: full dispatch
        }
        auto add_area = [](double sum, const auto& shape) {
            return sum + shape->area(); // call: area in a lambda
        };
        total += std::accumulate(shapes.begin(), shapes.end(), 0.0, add_area);
        for (const auto& shape : shapes) {
            total += measure(*shape);
        }
    }
    const geo::Dot dot{0.5};
    const geo::Dot& known = *examples::opaque(&dot);
    for (int round = 0; round < rounds; ++round) {
        total += known.area(); // call: final area; expect: direct
    }
    std::printf("ink %ld, area %.1f\n", canvas.ink, total);
    return 0;
}
