/* The start-up reference: a statically linked C program that does nothing. */
int main(void)
{
    return 0;
}
