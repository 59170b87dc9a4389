# The address-book reader against a private Evolution Data Server: every
# test runs in its own home folder on its own session bus, where the
# address-book services are started on demand.
set_target_properties(test_${area} PROPERTIES CROSSCOMPILING_EMULATOR "${dir}/run_with_private_eds.sh")
# The test seeds the book through the client libraries itself.
target_link_libraries(test_${area} PRIVATE tallowmere_eds PkgConfig::TM_EBOOK)
