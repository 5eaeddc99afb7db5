target_link_libraries(Tarvik PUBLIC Base PellarCore
  Tooling)
