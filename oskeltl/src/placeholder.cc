// Keeps the utility's library non-empty until its first command lands.
namespace oskel::tl {
void utility_library_anchor() {}
}  // namespace oskel::tl
