/* The applets of the multi-call executable and the dispatch by the first
 * argument: "update", "flashcp" and "flash_eraseall". */
#ifndef UPDATE_APPLET_H
#define UPDATE_APPLET_H

typedef int (*UPDATE_APPLET_MAIN_PFN)(int argc, char *argv[]);

struct UPDATE_APPLET_S
{
    const char *pszName;            /* matched exactly against the first argument */
    UPDATE_APPLET_MAIN_PFN pfnMain; /* its result becomes the process result */
};

/* The pfnMain of the applet named exactly pszName, or nullptr. */
UPDATE_APPLET_MAIN_PFN UPDATE_FindApplet(const char *pszName);

/* Runs the applet that argv[1] names with argv + 1, so that it sees its own
 * name as argument 0. True when an applet ran, its result in *piResult. */
bool UPDATE_DispatchApplet(int argc, char *argv[], int *piResult);

#endif
