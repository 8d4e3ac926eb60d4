# The rules between the folders of src/, checked on the sources: the core (base, log, rom,
# link, sim, workers, run, records) includes neither the station nor a front-end, and the
# station includes no front-end. Run by CTest: cmake -DSOURCE_DIR=<src> -P include_rules.cmake
set(rules
  "base|log|rom|link|sim|workers|run|records:station|app|cli"
  "station:app|cli"
  "app:cli"
  "cli:app")
set(broken "")
foreach(rule ${rules})
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 folders)
  list(GET parts 1 forbidden)
  string(REPLACE "|" ";" folderList "${folders}")
  foreach(folder ${folderList})
    file(GLOB files "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
    foreach(f ${files})
      file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"(${forbidden})/")
      foreach(line ${lines})
        file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
        string(APPEND broken "  ${rel}: ${line}\n")
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(broken)
  message(FATAL_ERROR "includes across the folders' rules:\n${broken}")
endif()
