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
# stb_image is header-only.
add_library(dep_stb INTERFACE)
target_include_directories(dep_stb INTERFACE /usr/include/stb)
add_library(dep::stb ALIAS dep_stb)
