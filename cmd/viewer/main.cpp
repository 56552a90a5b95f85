// Placeholder until startup lands; the program does nothing yet.
int main() { return 1; }
