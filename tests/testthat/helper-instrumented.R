# Under memcheck and the sanitizers (make valgrind, make sanitize) each call
# costs ten to fifty times more. There the heaviest loops take fewer rounds,
# each of which would find the same memory errors again, so that CI's whole
# run keeps within its time; the plain suite always runs them in full.
instrumented <- function() nzchar(Sys.getenv("KESTLE_INSTRUMENTED"))
