// Simulated HART field devices behind a pseudo-terminal.
int main() { return 0; }
