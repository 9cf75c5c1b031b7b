# Every system library the engine may link, as imported targets named dep::<name>.
# A library links only the ones it uses.
foreach(spec
    "re2:re2" "icu:icu-uc icu-i18n" "pcre2:libpcre2-8" "fmt:fmt" "xxhash:libxxhash"
    "tomlplusplus:tomlplusplus" "json:nlohmann_json" "gumbo:gumbo" "onig:oniguruma"
    "webp:libwebp" "tiff:libtiff-4" "png:libpng" "systemd:libsystemd" "xcb:xcb")
  string(REPLACE ":" ";" parts "${spec}")
  list(GET parts 0 name)
  list(GET parts 1 modules)
  string(REPLACE " " ";" modules "${modules}")
  pkg_check_modules(VORN_DEP_${name} REQUIRED IMPORTED_TARGET GLOBAL ${modules})
  add_library(dep::${name} ALIAS PkgConfig::VORN_DEP_${name})
endforeach()
# The shell runner links what it can statically (it starts faster with fewer
# libraries to load); a target asks for that with the VORN_STATIC_LINK property,
# and tolv_core then gives it the archive of the regex library in place of the
# shared one, when the archive is installed.
find_library(VORN_PCRE2_ARCHIVE NAMES libpcre2-8.a)
if(VORN_PCRE2_ARCHIVE)
  add_library(dep_pcre2_archive INTERFACE)
  target_link_libraries(dep_pcre2_archive INTERFACE ${VORN_PCRE2_ARCHIVE})
  target_compile_options(dep_pcre2_archive INTERFACE ${VORN_DEP_pcre2_CFLAGS_OTHER})
  set(VORN_PCRE2_FOR_TARGET "$<IF:$<BOOL:$<TARGET_PROPERTY:VORN_STATIC_LINK>>,dep_pcre2_archive,dep::pcre2>")
else()
  set(VORN_PCRE2_FOR_TARGET dep::pcre2)
endif()
# stb_image is header-only.
add_library(dep_stb INTERFACE)
target_include_directories(dep_stb INTERFACE /usr/include/stb)
add_library(dep::stb ALIAS dep_stb)
