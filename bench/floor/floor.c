/* The floor of the start-up benchmark: a program that does nothing, built
 * and linked like spidiag. Whatever a run of spidiag costs beyond this is
 * spidiag's own. */
int main(void) { return 0; }
