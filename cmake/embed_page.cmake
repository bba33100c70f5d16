# Builds the map page that the service serves: web/map.html with its
# stylesheet and script written inline, where the file links them, so that
# the page loads nothing else; the result is a C++ source with the page as
# an array of bytes (no escaping to get wrong).
#   cmake -DPAGE=web/map.html -DSTYLE=web/map.css -DSCRIPT=web/map.js -DOUT=map_page_text.cc -P embed_page.cmake
file(READ "${PAGE}" page)
file(READ "${STYLE}" style)
file(READ "${SCRIPT}" script)
set(link "<link rel=\"stylesheet\" href=\"map.css\">\n")
set(load "<script src=\"map.js\"></script>\n")
string(FIND "${page}" "${link}" at_link)
string(FIND "${page}" "${load}" at_load)
if(at_link EQUAL -1 OR at_load EQUAL -1)
  message(FATAL_ERROR "${PAGE} must link map.css and load map.js, each on a line of its own")
endif()
string(REPLACE "${link}" "<style>\n${style}</style>\n" page "${page}")
string(REPLACE "${load}" "<script>\n${script}</script>\n" page "${page}")
file(WRITE "${OUT}.page" "${page}")
file(READ "${OUT}.page" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," array "${hex}")
file(WRITE "${OUT}.new" "// Made by cmake/embed_page.cmake from web/: do not edit.\n"
  "#include <string_view>\n\nnamespace uvivi {\nnamespace {\nconstexpr char kPage[${bytes}] = {${array}};\n}  // namespace\n\n"
  "std::string_view mapPage() { return std::string_view(kPage, sizeof kPage); }\n\n}  // namespace uvivi\n")
file(REMOVE "${OUT}.page")
# Written only when it changed, so that nothing rebuilds for nothing.
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
