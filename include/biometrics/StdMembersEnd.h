// Ends what StdMembersBegin.h began.
// No include guard: it is included once after each such header's declarations.
#ifdef _MSC_VER
#pragma warning(pop)
#endif
