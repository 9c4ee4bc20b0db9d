#pragma once

// A shape renderer: the shapes are read from the command line, drawn on a canvas and measured.

#include <memory>
#include <string_view>
#include <vector>

namespace geo {

struct Canvas {
    long ink = 0;
};

class Shape {
  public:
    virtual ~Shape() = default;
    [[nodiscard]] virtual double area() const = 0;
    virtual void draw(Canvas& canvas) const = 0;
};

class Circle : public Shape {
  public:
    explicit Circle(double radius) noexcept : radius_{radius} {}
    [[nodiscard]] double area() const override;
    void draw(Canvas& canvas) const override;

  private:
    double radius_;
};

class Square : public Shape {
  public:
    explicit Square(double side) noexcept : side_{side} {}
    [[nodiscard]] double area() const override;
    void draw(Canvas& canvas) const override;

  private:
    double side_;
};

/// A final class: a call through a Dot is known to reach Dot's own methods.
class Dot final : public Shape {
  public:
    explicit Dot(double weight) noexcept : weight_{weight} {}
    [[nodiscard]] double area() const override;
    void draw(Canvas& canvas) const override;

  private:
    double weight_;
    mutable long asked_ = 0; // written by area, so that no compiler takes one call of it for several
};

/// The shapes that `letters` names, one a letter: c a circle, s a square, d a dot, each of the size that
/// follows it.
std::vector<std::unique_ptr<Shape>> parse(std::string_view letters);

} // namespace geo
