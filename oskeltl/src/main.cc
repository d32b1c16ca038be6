// The console utility's entry point.
int main() { return 2; }
