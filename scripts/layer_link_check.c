/* The program of the link checks: a lower layer is linked whole beside this empty entry, so
 * every symbol it uses must come from itself or from the system libraries below it. */
int main(void) { return 0; }
