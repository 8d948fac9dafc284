/* Process entry: the first argument selects an applet; every other command
 * line goes to the update driver. The exit status is the result modulo 256. */
#include "main/update.h"
#include "main/update_applet.h"

int main(int argc, char *argv[])
{
    int iResult = 0;
    if (UPDATE_DispatchApplet(argc, argv, &iResult))
    {
        return iResult;
    }
    return UPDATE_Main(argc, argv);
}
