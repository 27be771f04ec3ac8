// Sleeping delays. msleep sleeps, so it is process context only.
#pragma once

void msleep(unsigned int msecs);
