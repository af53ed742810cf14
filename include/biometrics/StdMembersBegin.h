// Included before the exported classes that hold standard-library members (the loggers, texts and
// lists they keep) or derive from a standard exception, and StdMembersEnd.h after them.
// MSVC warns (C4251, C4275) that those members and bases have no DLL interface of their own. A host
// shares them with the library only through one C runtime and one Debug/Release flavour, which a
// program that passes std::wstring and std::vector across the DLL's boundary needs anyway; the
// warnings say nothing more, so they are off for these declarations only.
// No include guard: it is included once before each such header's declarations.
#ifdef _MSC_VER
#pragma warning(push)
#pragma warning(disable : 4251 4275)
#endif
