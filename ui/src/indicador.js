// Entry of the indicator page (shown on the controlled computer during a session).
import { conectar } from './core.js';

conectar();
