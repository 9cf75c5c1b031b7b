# Joins the per-tool filter sources into the one built-in filter text.
# -DSOURCE_DIR=<folder of *.toml> -DOUTPUT=<file>
file(GLOB sources ${SOURCE_DIR}/*.toml)
list(SORT sources)
set(text "# Generated at build time from vorn-shell/minimizer/builtin/*.toml: edit those, not this.\n\nschema_version = 1\n\n")
foreach(source ${sources})
  get_filename_component(name ${source} NAME)
  file(READ ${source} body)
  string(APPEND text "# --- ${name} ---\n${body}\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
