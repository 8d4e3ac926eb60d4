// An area without tests yet links this file alone.
