// Zelvik Agent: tray agent that prints the labels the server pushes.
#include "startup.h"

int main(int argc, char** argv)
{
    return agent_main(argc, argv);
}
