#pragma once

// What every example shares: a pointer the compiler cannot see through. The empty asm says that it may
// change the pointer, so no compiler, with LTO or whole-program vtables, can know the object's dynamic type
// at a call through it; only a profile can guess it (a promotion, which the proof names).
namespace examples {

template <class T>
T* opaque(T* pointer) noexcept
{
    asm("" : "+r"(pointer));
    return pointer;
}

} // namespace examples
