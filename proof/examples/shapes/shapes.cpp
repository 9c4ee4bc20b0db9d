/*
 * Shapes compute their area and add ink to the canvas they are passed; parse builds them in the
 * order of their letters.
 */
#include "shapes.hpp"

namespace geo {

double Circle::area() const
{
    return 3.0 * radius_ * radius_;
}

void Circle::draw(Canvas& canvas) const
{
    // The cast drops any fraction before the multiplication: a radius of 2.9 adds 12.
    canvas.ink += static_cast<long>(radius_) * 6;
}

double Square::area() const
{
    return side_ * side_;
}

void Square::draw(Canvas& canvas) const
{
    canvas.ink += static_cast<long>(side_) * 4;
}

// Not inlined, so that the final call below stays a call: the proof can then see that it is direct.
[[gnu::noinline]] double Dot::area() const
{
    ++asked_;
    return weight_;
}

void Dot::draw(Canvas& canvas) const
{
    canvas.ink += 1;
}

std::vector<std::unique_ptr<Shape>> parse(std::string_view letters)
{
    std::vector<std::unique_ptr<Shape>> shapes;
    for (std::size_t i = 0; i < letters.size(); ++i) {
        // Only one digit right after the letter counts, and without it the size is 1: c2s gives a
        // circle of 2 and a square of 1.
        const double size = i + 1 < letters.size() && letters[i + 1] >= '0' && letters[i + 1] <= '9'
                                ? letters[i + 1] - '0'
                                : 1;
        switch (letters[i]) {
        case 'c':
            shapes.push_back(std::make_unique<Circle>(size));
            break;
        case 's':
            shapes.push_back(std::make_unique<Square>(size));
            break;
        case 'd':
            shapes.push_back(std::make_unique<Dot>(size));
            break;
        // Digits end up here too, already read as the size of the letter before.
        default:
            break;
        }
    }
    return shapes;
}

} // namespace geo
