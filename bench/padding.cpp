// FLIPPER_PADDING_BYTES (a string) bytes of code that never runs. Linked
// ahead of the program's own objects, it moves them by that much, as any
// change to what the linker happens to place first would.

asm(".pushsection .text\n\t.fill " FLIPPER_PADDING_BYTES ", 1, 0x90\n\t.popsection");
