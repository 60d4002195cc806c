// Entry of the streaming test page.
import { conectar } from './core.js';

conectar();
