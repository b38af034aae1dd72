# Label printing: the Windows sequence on the simulated spooler, Base64 and
# image decoding, the Linux preview and printer list with stub commands, and
# the controller's print-request handler.
zelvik_add_qtest(test_print_windows printing/test_print_windows.cpp LABELS printing)
zelvik_add_qtest(test_print_decode printing/test_print_decode.cpp LABELS printing)
zelvik_add_qtest(test_print_formats printing/test_print_formats.cpp LABELS printing)
# Prints on "Linux"; one of them writes the real preview file.
zelvik_add_qtest(test_print_linux printing/test_print_linux.cpp LABELS printing RESOURCE_LOCK last_sticker)
zelvik_add_qtest(test_print_handler printing/test_print_handler.cpp LABELS printing)
# The Windows print jobs followed after the spooler took them (simulated spooler).
zelvik_add_qtest(test_print_job_watch printing/test_print_job_watch.cpp LABELS printing)
