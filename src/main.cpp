/*
 * Turns the command line into a tick count and exits with the run's status.
 */
#include "count.hpp"
#include "run.hpp"

int main(int argc, char** argv)
{
    return flipper::run(flipper::iterations_from_args(argc, argv));
}
