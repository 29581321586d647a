// Keeps the resource library non-empty; the bundled files are attached by CMake.
namespace plenwick {
int resourcesAnchor = 0;
}
